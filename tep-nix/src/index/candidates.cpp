#include "tep-nix/src/index/candidates.hpp"

#include <algorithm>
#include <iterator>

#include "platform/log/logger.hpp"

namespace tep_nix {

namespace semver = platform::semver;
using platform::debug_str;

namespace {

constexpr platform::VariantRow kSelectionRows[] = {
    {"PackageNotFound", "package '{}' not found in any index", "package", platform::Shape::Tuple},
    {"VersionNotFound", "no version matching '{1}' for package '{0}'", "package constraint"},
    {"InvalidVersionConstraint", "invalid version constraint '{}'", "constraint"},
    {"Ambiguous",
     "ambiguous resolution for package '{}': multiple servers at same version and priority",
     "package"},
};
static_assert(std::size(kSelectionRows) == std::to_underlying(SelectionError::Kind::Ambiguous) + 1);

}  // namespace

SelectionError::SelectionError(Kind kind, std::vector<platform::Field> fields)
    : VariantError(kSelectionRows[std::to_underlying(kind)], std::move(fields)), kind_(kind) {}

std::vector<const PackageCandidate*> CandidateSet::of(std::string_view name) const {
  std::vector<const PackageCandidate*> refs;
  if (auto it = by_name.find(std::string(name)); it != by_name.end())
    for (std::size_t pos : it->second) refs.push_back(&candidates[pos]);
  return refs;
}

std::optional<semver::Version> parse_package_version(std::string_view text) {
  return semver::parse_package_version(text);
}

CandidateSet merge_index_packages(std::vector<FetchedIndex> indexes) {
  CandidateSet set;
  std::size_t total = 0;
  for (const FetchedIndex& fetched : indexes) total += fetched.index.packages.size();
  set.candidates.reserve(total);
  for (FetchedIndex& fetched : indexes) {
    for (PackageEntry& entry : fetched.index.packages) {
      auto version = parse_package_version(entry.version);
      if (!version) {
        platform::log::Field fields[] = {{"package", entry.name}, {"version", entry.version}};
        platform::log::text_logger().warn("tep_nix::index",
                                          "skipping package with unsupported version", fields);
        continue;
      }
      set.by_name[entry.name].push_back(set.candidates.size());
      set.candidates.push_back(PackageCandidate{
          std::move(*version), fetched.priority, std::move(entry.name), std::move(entry.store_path),
          std::move(entry.category), std::move(entry.description), entry.upgrade_strategy,
          entry.install_strategy, std::move(entry.metadata), fetched.source_id});
    }
    // The index's records are spent: release them before the next index is taken.
    std::vector<PackageEntry>().swap(fetched.index.packages);
  }
  return set;
}

std::weak_ordering compare_candidates(const PackageCandidate& a, const PackageCandidate& b) {
  if (auto c = semver::compare_full(b.version, a.version); c != 0) return c;
  return a.priority <=> b.priority;
}

std::expected<PackageRequest, SelectionError> choose_candidate(
    std::string_view name, std::vector<const PackageCandidate*> refs, InstalledBy installed_by,
    std::optional<std::string> pinned) {
  if (refs.empty())
    return std::unexpected(
        SelectionError(SelectionError::Kind::VersionNotFound, {name, "no candidates available"}));
  std::stable_sort(refs.begin(), refs.end(),
                   [](const PackageCandidate* a, const PackageCandidate* b) {
                     return compare_candidates(*a, *b) < 0;
                   });
  const PackageCandidate& winner = *refs.front();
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
  r.metadata = winner.metadata;
  return r;
}

std::expected<std::vector<PackageRequest>, SelectionError> resolve_install_requests(
    const std::vector<std::string>& names, const CandidateSet& set) {
  std::vector<PackageRequest> requests;
  for (const std::string& name : names) {
    auto refs = set.of(name);
    if (refs.empty())
      return std::unexpected(SelectionError(SelectionError::Kind::PackageNotFound, {name}));
    auto chosen = choose_candidate(name, std::move(refs), InstalledBy::User, std::nullopt);
    if (!chosen) return std::unexpected(chosen.error());
    requests.push_back(std::move(*chosen));
  }
  return requests;
}

PackageRequest named_manifest_package_from(std::string_view name, const ManifestPackage& p) {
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
