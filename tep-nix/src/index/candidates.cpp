/*
 * Builds one run's candidate set from the fetched indexes and picks one package per name.
 * merge_index_packages keeps each index's package records as read and gives every record one
 * running position across all indexes; it then sorts the positions of the records whose version
 * reads by name. of and all turn positions back into PackageCandidate values on demand through
 * locate. choose_candidate orders candidates by version, then priority, and turns the winner into
 * a PackageRequest. resolve_install_requests does this once per requested name.
 */
#include "tep-nix/src/index/candidates.hpp"

#include <algorithm>
#include <iterator>

#include "platform/log/logger.hpp"

namespace tep_nix {

namespace semver = platform::semver;
using platform::debug_str;

namespace {

// Rows are indexed by SelectionError::Kind, so their order must follow the enum. "{0}" and "{1}"
// pick fields by position, so VersionNotFound takes the package first and the constraint second.
constexpr platform::VariantRow kSelectionRows[] = {
    {"PackageNotFound", "package '{}' not found in any index", "package", platform::Shape::Tuple},
    {"VersionNotFound", "no version matching '{1}' for package '{0}'", "package constraint"},
    {"InvalidVersionConstraint", "invalid version constraint '{}'", "constraint"},
    {"Ambiguous",
     "ambiguous resolution for package '{}': multiple servers at same version and priority",
     "package"},
};
// Stops the build when a Kind is added without a matching row.
static_assert(std::size(kSelectionRows) == std::to_underlying(SelectionError::Kind::Ambiguous) + 1);

}  // namespace

SelectionError::SelectionError(Kind kind, std::vector<platform::Field> fields)
    : VariantError(kSelectionRows[std::to_underlying(kind)], std::move(fields)), kind_(kind) {}

std::pair<const CandidateSet::Source*, std::size_t> CandidateSet::locate(
    std::uint32_t position) const {
  // upper_bound finds the first source whose first position is past position; the source before it
  // is the last one starting at or before it. An empty source shares its first position with the
  // next source, so it is passed over: with firsts_ [0, 4, 4], position 4 resolves to index 2, not
  // the empty index 1. Position must be below the total number of stored records.
  auto source = std::upper_bound(firsts_.begin(), firsts_.end(), position) - firsts_.begin() - 1;
  return {&sources_[source], position - firsts_[source]};
}

std::string_view CandidateSet::name_at(std::uint32_t position) const {
  auto [source, i] = locate(position);
  return source->packages.name(i);
}

PackageCandidate CandidateSet::candidate(std::uint32_t position) const {
  auto [source, i] = locate(position);
  PackedMetadata metadata;
  // read fills metadata through the out parameter, and it is moved into the candidate still
  // packed.
  PackageEntry e = source->packages.read(i, metadata);
  // The parsed version is dereferenced unchecked: positions come from by_name_, which the merge
  // fills only with records whose version parsed.
  return PackageCandidate{*parse_package_version(e.version),
                          source->priority,
                          std::move(e.name),
                          std::move(e.store_path),
                          std::move(e.category),
                          std::move(e.description),
                          e.upgrade_strategy,
                          e.install_strategy,
                          std::move(metadata),
                          source->source_id};
}

void CandidateSet::sort_by_name() {
  // std::sort does not keep the order of equal elements, so equal names fall back to position;
  // this is what makes the offers of one name come out in merge order.
  std::sort(by_name_.begin(), by_name_.end(), [this](std::uint32_t a, std::uint32_t b) {
    auto c = name_at(a) <=> name_at(b);
    return c < 0 || (c == 0 && a < b);
  });
}

std::vector<PackageCandidate> CandidateSet::of(std::string_view name) const {
  // A heterogeneous lower_bound compares stored positions with the name, and the loop takes the
  // run of equal names. Looking up "bb" among "b" and "c" lands on "c" and returns an empty
  // vector.
  auto first = std::lower_bound(by_name_.begin(), by_name_.end(), name,
                                [this](std::uint32_t p, std::string_view n) { return name_at(p) < n; });
  std::vector<PackageCandidate> out;
  for (auto it = first; it != by_name_.end() && name_at(*it) == name; ++it)
    out.push_back(candidate(*it));
  return out;
}

std::vector<PackageCandidate> CandidateSet::all() const {
  // Sorting a copy of the positions restores merge order; positions of skipped records are never
  // in by_name_, so they never appear.
  std::vector<std::uint32_t> positions = by_name_;
  std::sort(positions.begin(), positions.end());
  std::vector<PackageCandidate> out;
  out.reserve(positions.size());
  for (std::uint32_t p : positions) out.push_back(candidate(p));
  return out;
}

// The pointers point into offered, which must outlive them.
std::vector<const PackageCandidate*> candidate_refs(const std::vector<PackageCandidate>& offered) {
  std::vector<const PackageCandidate*> refs;
  refs.reserve(offered.size());
  for (const PackageCandidate& c : offered) refs.push_back(&c);
  return refs;
}

std::optional<semver::Version> parse_package_version(std::string_view text) {
  return semver::parse_package_version(text);
}

CandidateSet merge_index_packages(std::vector<FetchedIndex> indexes) {
  CandidateSet set;
  std::size_t total = 0;
  // position counts every record, skipped ones too, so positions stay aligned with the records
  // each source stores.
  for (const FetchedIndex& fetched : indexes) total += fetched.index.packages.size();
  set.by_name_.reserve(total);
  set.sources_.reserve(indexes.size());
  std::uint32_t position = 0;
  for (FetchedIndex& fetched : indexes) {
    const PackageEntries& packages = fetched.index.packages;
    for (std::size_t i = 0; i < packages.size(); ++i, ++position) {
      if (parse_package_version(packages.version(i))) {
        set.by_name_.push_back(position);
        continue;
      }
      platform::log::Field fields[] = {{"package", std::string(packages.name(i))},
                                       {"version", std::string(packages.version(i))}};
      platform::log::text_logger().warn("tep_nix::index",
                                        "skipping package with unsupported version", fields);
    }
    // After the inner loop, position is one past this source's last record, so subtracting its
    // size gives its first position: 3 records starting at 5 end with position 8, and 5 is
    // recorded. packages is read here, before the next line moves it away.
    set.firsts_.push_back(position - static_cast<std::uint32_t>(packages.size()));
    set.sources_.push_back(CandidateSet::Source{std::move(fetched.source_id), fetched.priority,
                                                std::move(fetched.index.packages)});
    // The rest of the index is not needed: release it before the next one is taken.
    fetched.index = PackageIndex();
  }
  set.sort_by_name();
  return set;
}

std::weak_ordering compare_candidates(const PackageCandidate& a, const PackageCandidate& b) {
  // The arguments are swapped so a higher version compares less and sorts first. For a = 2.1.0 and
  // b = 2.0.0, compare_full(2.0.0, 2.1.0) is less. Only at an equal version does the lower
  // priority number come first.
  if (auto c = semver::compare_full(b.version, a.version); c != 0) return c;
  return a.priority <=> b.priority;
}

std::expected<PackageRequest, SelectionError> choose_candidate(
    std::string_view name, std::vector<const PackageCandidate*> refs, InstalledBy installed_by,
    std::optional<std::string> pinned) {
  // An empty list reports VersionNotFound, with "no candidates available" filling the constraint
  // field.
  if (refs.empty())
    return std::unexpected(
        SelectionError(SelectionError::Kind::VersionNotFound, {name, "no candidates available"}));
  // stable_sort keeps the caller's order among equal candidates, so the first of them wins and its
  // source_id is recorded.
  std::stable_sort(refs.begin(), refs.end(),
                   [](const PackageCandidate* a, const PackageCandidate* b) {
                     return compare_candidates(*a, *b) < 0;
                   });
  const PackageCandidate& winner = *refs.front();
  // The refs are sorted, so the loop stops at the first candidate worse than the winner. Equal
  // candidates with the same store path are accepted; only one with a different path is Ambiguous.
  for (std::size_t i = 1; i < refs.size() && compare_candidates(*refs[i], winner) == 0; ++i)
    if (refs[i]->store_path != winner.store_path)
      return std::unexpected(SelectionError(SelectionError::Kind::Ambiguous, {name}));

  PackageRequest r;
  r.name = std::string(name);
  r.version = semver::to_string(winner.version);
  r.store_path = winner.store_path;
  r.category = winner.category;
  r.description = winner.description;
  r.upgrade_strategy = winner.upgrade_strategy;
  r.install_strategy = winner.install_strategy;
  r.installed_by = installed_by;
  r.installed_from = winner.source_id;
  r.pinned = std::move(pinned);
  // Packed metadata is unpacked only here, for the winner.
  r.metadata = winner.metadata.unpack();
  return r;
}

std::expected<std::vector<PackageRequest>, SelectionError> resolve_install_requests(
    const std::vector<std::string>& names, const CandidateSet& set) {
  std::vector<PackageRequest> requests;
  for (const std::string& name : names) {
    auto offered = set.of(name);
    // An unknown name fails at once with PackageNotFound, and later names are not looked up.
    if (offered.empty())
      return std::unexpected(SelectionError(SelectionError::Kind::PackageNotFound, {name}));
    // User installs from a name carry no pin.
    auto chosen = choose_candidate(name, candidate_refs(offered), InstalledBy::User, std::nullopt);
    if (!chosen) return std::unexpected(chosen.error());
    requests.push_back(std::move(*chosen));
  }
  return requests;
}

PackageRequest named_manifest_package_from(std::string_view name, const ManifestPackage& p) {
  // metadata stays empty because a ManifestPackage has no field for it.
  return PackageRequest{std::string(name),
                        p.version,
                        p.store_path,
                        p.category,
                        p.description,
                        p.upgrade_strategy,
                        p.install_strategy,
                        p.installed_by,
                        p.installed_from,
                        p.pinned,
                        {}};
}

ManifestPackage to_manifest_package(const PackageRequest& r) {
  // The name and metadata are dropped; manifest_from_requests passes the name alongside as the
  // entry's key.
  return ManifestPackage{r.version,      r.store_path,       r.category,
                         r.description,  r.upgrade_strategy, r.install_strategy,
                         r.installed_by, r.installed_from,   r.pinned};
}

Manifest manifest_from_requests(const std::vector<PackageRequest>& requests) {
  std::vector<std::pair<std::string, ManifestPackage>> entries;
  entries.reserve(requests.size());
  for (const PackageRequest& r : requests) entries.emplace_back(r.name, to_manifest_package(r));
  return manifest_from_entries(std::move(entries));
}

}  // namespace tep_nix
