/*
 * Turns a base manifest, requested adds and removals, and an optional candidate set into the
 * package list of the next profile generation, recording each package as removed, changed, kept or
 * added. `check_requests` must run first: it rejects contradictory requests and fills the map of
 * first adds that the main loop reads. The loop then decides each installed package in turn, with
 * the cases labelled a to l. Missing system packages are gathered across the whole loop and
 * reported together, and new adds are appended afterwards in name order. Errors are
 * `VariantError`s whose text comes from row tables indexed by their `Kind`.
 */
#include "tep-nix/src/resolve/resolve.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

#include "platform/log/logger.hpp"
#include "platform/semver/requirement.hpp"

namespace tep_nix {

namespace semver = platform::semver;
using platform::debug_str;

namespace {

// Log target for the warnings written during resolution.
constexpr std::string_view kTarget = "tep_nix::manifest";

// Joins with `sep` only between items, e.g. {"a", "b"} with ", " gives "a, b", and an empty list
// gives "".
std::string join(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += sep;
    out += names[i];
  }
  return out;
}

// Bracketed list of each name's `debug_str` form, e.g. ["a", "b"] with quoted names.
std::string debug_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + debug_str(names[i]);
  return out + "]";
}

}  // namespace

namespace {

using platform::Shape;

// Rows must follow the order of `PackageRequestError::Kind`, because the constructor indexes this
// table by the enum's value.
constexpr platform::VariantRow kRequestRows[] = {
    {"AddAndRemove", "package `{}` appears in both add and remove lists", "name", Shape::Tuple},
    {"DuplicateAddMismatch",
     "package `{}` added more than once with mismatched specs (first: version {} store-path {}; "
     "second: version {} store-path {})",
     "name first_version first_store_path second_version second_store_path"},
    {"DuplicateRemove", "package `{}` listed for removal more than once", "name", Shape::Tuple},
    {"RemoveNotInstalled",
     "package `{}` requested for removal but not present in the current profile", "name",
     Shape::Tuple},
};
// This checks only the row count against the last enumerator, not the order of the rows.
static_assert(std::size(kRequestRows) ==
              std::to_underlying(PackageRequestError::Kind::RemoveNotInstalled) + 1);

// Conflict has no text of its own and shows its wrapped error. MissingSystemPackages formats its
// second field, the joined names, while its first field holds the debug list.
constexpr platform::VariantRow kResolveRows[] = {
    {"Conflict", "", "", Shape::Transparent},
    {"MissingSystemPackages", "system packages missing from every index: {1}", "names"},
    {"Resolve", "failed to resolve package `{}`: {}", "name"},
};
static_assert(std::size(kResolveRows) == std::to_underlying(ResolveError::Kind::Resolve) + 1);

}  // namespace

// Selects the message row from the kind, so `fields` must match the field names in that row.
PackageRequestError::PackageRequestError(Kind kind, std::vector<platform::Field> fields)
    : VariantError(kRequestRows[std::to_underlying(kind)], std::move(fields)), kind_(kind) {}

ResolveError::ResolveError(Kind kind, std::vector<platform::Field> fields,
                           platform::ErrorPtr source)
    : VariantError(kResolveRows[std::to_underlying(kind)], std::move(fields), std::move(source)),
      kind_(kind) {}

// Text for the local-index check. The resolve-time variant instead says "missing from every
// index".
std::string MissingSystemPackages::message() const {
  return "system packages missing from index: " + join(names_, ", ");
}
std::string MissingSystemPackages::debug() const {
  return "MissingSystemPackages { names: " + debug_names(names_) + " }";
}

namespace {

// The request error is attached as the wrapped error, and the Transparent row lets its message and
// debug text stand for the Conflict.
ResolveError conflict(PackageRequestError::Kind kind, std::vector<platform::Field> fields) {
  return ResolveError(ResolveError::Kind::Conflict, {},
                      platform::share(PackageRequestError(kind, std::move(fields))));
}

// Supplies two renderings of the same names: a raw debug list, and a comma-joined list for the
// message.
ResolveError missing_system_packages(const std::vector<std::string>& names) {
  return ResolveError(ResolveError::Kind::MissingSystemPackages,
                      {platform::Field::raw(debug_names(names)), join(names, ", ")});
}

// A pin read either as an exact version or as a requirement.
struct Pin {
  // At most one of `exact` and `requirement` is set.
  std::optional<semver::Version> exact;
  std::optional<semver::Requirement> requirement;
};

// Tries a full version before a requirement, so "1.0.0+b1" is an exact pin. Text that is neither,
// such as "newest", gives nullopt.
std::optional<Pin> read_pin(const std::string& text) {
  if (auto v = semver::parse_version(text)) return Pin{std::move(v), std::nullopt};
  if (auto r = semver::parse_requirement(text)) return Pin{std::nullopt, std::move(r)};
  return std::nullopt;
}

// The candidates that may replace an installed package: its own source when that still offers
// the name, never older than installed, and within its pin.
std::vector<const PackageCandidate*> filter_candidates(std::vector<const PackageCandidate*> refs,
                                                       const ManifestPackage& installed,
                                                       const std::optional<Pin>& pin) {
  // Narrows to the installed source only when that source offers the name at all. For an installed
  // 2.0.0 from "own", with "own" offering 1.9.0 and "other" offering 5.0.0, only 1.9.0 remains,
  // and the age check then removes it too.
  if (std::any_of(refs.begin(), refs.end(), [&](const PackageCandidate* c) {
        return c->source_id == installed.installed_from;
      }))
    std::erase_if(
        refs, [&](const PackageCandidate* c) { return c->source_id != installed.installed_from; });
  // If the installed version does not parse, no candidate is dropped for age.
  if (auto current = parse_package_version(installed.version))
    std::erase_if(refs, [&](const PackageCandidate* c) {
      return semver::compare_full(c->version, *current) < 0;
    });
  // `compare_full` is also used for exact pins; in the tests, pin "1.0.0+b1" drops "1.0.0+b2".
  if (pin && pin->exact)
    std::erase_if(refs, [&](const PackageCandidate* c) {
      return semver::compare_full(c->version, *pin->exact) != 0;
    });
  if (pin && pin->requirement)
    std::erase_if(refs, [&](const PackageCandidate* c) {
      return !semver::matches(*pin->requirement, c->version);
    });
  return refs;
}

// Checks run in a fixed order, and the first failure wins: an add that is also removed,
// conflicting duplicate adds, repeated removals, then removals of packages not installed.
// `first_adds` receives pointers into `adds`, so `adds` must outlive the map.
std::expected<void, ResolveError> check_requests(
    const Manifest& base, const std::vector<PackageRequest>& adds,
    const std::vector<std::string>& removes,
    std::map<std::string, const PackageRequest*>& first_adds) {
  std::set<std::string> remove_set(removes.begin(), removes.end());
  for (const PackageRequest& r : adds)
    if (remove_set.contains(r.name))
      return std::unexpected(conflict(PackageRequestError::Kind::AddAndRemove, {r.name}));
  for (const PackageRequest& r : adds) {
    auto [it, inserted] = first_adds.emplace(r.name, &r);
    // Duplicates are compared only by version and store path. An equal later request is ignored
    // even if its other fields differ.
    if (!inserted && (it->second->version != r.version || it->second->store_path != r.store_path))
      return std::unexpected(
          conflict(PackageRequestError::Kind::DuplicateAddMismatch,
                   {r.name, it->second->version, it->second->store_path, r.version, r.store_path}));
  }
  // All removals are scanned for repeats before any is checked against the manifest, so {"zz",
  // "b", "b"} reports the repeated "b".
  std::set<std::string> seen;
  for (const std::string& name : removes)
    if (!seen.insert(name).second)
      return std::unexpected(conflict(PackageRequestError::Kind::DuplicateRemove, {name}));
  for (const std::string& name : removes)
    if (!base.packages.contains(name))
      return std::unexpected(conflict(PackageRequestError::Kind::RemoveNotInstalled, {name}));
  return {};
}

ResolvedChange change_of(const std::string& name, const ManifestPackage& installed,
                         const PackageRequest& next) {
  return ResolvedChange{name, installed.version, next.version, installed.store_path,
                        next.store_path};
}

}  // namespace

// `candidates` being null turns off the upgrade cases, d onward.
std::expected<ResolvedPackages, ResolveError> resolve_manifest_packages(
    const Manifest& base, const CandidateSet* candidates, const std::vector<PackageRequest>& adds,
    const std::vector<std::string>& removes) {
  std::map<std::string, const PackageRequest*> first_adds;
  if (auto ok = check_requests(base, adds, removes, first_adds); !ok)
    return std::unexpected(ok.error());
  // Rebuilt here because `check_requests` does not return its own set.
  std::set<std::string> remove_set(removes.begin(), removes.end());
  // A sorted set, so the final error lists each name once, in order.
  std::set<std::string> missing_system;
  auto& log = platform::log::text_logger();

  ResolvedPackages out;
  for (const auto& [name, installed] : base.packages) {
    // `keep` carries the installed entry over unrecorded; `keep_listed` also reports it in `kept`.
    auto keep = [&] { out.packages.push_back(named_manifest_package_from(name, installed)); };
    auto keep_listed = [&] {
      keep();
      out.kept.push_back({name, installed.version});
    };

    if (remove_set.contains(name)) {  // a
      out.removed.push_back({name, installed.version});
      continue;
    }
    if (auto requested = first_adds.find(name); requested != first_adds.end()) {
      const PackageRequest& req = *requested->second;
      auto installed_version = parse_package_version(installed.version);
      auto requested_version = parse_package_version(req.version);
      // The downgrade guard applies only when both versions parse. An unparseable request, such as
      // "latest", replaces the installed entry without this check.
      if (installed_version && requested_version &&
          semver::compare_full(*requested_version, *installed_version) < 0) {  // b
        platform::log::Field fields[] = {
            {"package", name}, {"installed", installed.version}, {"resolved", req.version}};
        log.warn(kTarget,
                 "refusing to downgrade an explicitly installed package; keeping installed version",
                 fields);
        keep();
        continue;
      }
      // Takes `installed_by` and `category` from the installed entry; everything else, including
      // source and strategies, comes from the request.
      PackageRequest next = req;  // c
      next.installed_by = installed.installed_by;
      next.category = installed.category;
      // A request with the same version and store path still replaces the entry, but is not
      // reported as a change.
      if (next.version != installed.version || next.store_path != installed.store_path)
        out.changed.push_back(change_of(name, installed, next));
      out.packages.push_back(std::move(next));
      continue;
    }
    // Without a candidate set, unrequested packages stay silently, and are not listed in `kept`.
    if (!candidates) {  // d
      keep();
      continue;
    }
    auto offered = candidates->of(name);
    if (offered.empty()) {
      if (installed.installed_by == InstalledBy::User) {  // e
        keep_listed();
      } else {  // f
        // Scanning continues, so every missing system package is reported at once after the loop.
        missing_system.insert(name);
      }
      continue;
    }
    std::optional<Pin> pin;
    if (installed.pinned) {
      // An unparseable pin is fatal for a System package but only a warning for a User one.
      pin = read_pin(*installed.pinned);
      if (!pin) {
        auto err =
            SelectionError(SelectionError::Kind::InvalidVersionConstraint, {*installed.pinned});
        if (installed.installed_by == InstalledBy::System)  // h
          return std::unexpected(
              ResolveError(ResolveError::Kind::Resolve, {name}, platform::share(std::move(err))));
        platform::log::Field fields[] = {{"package", name}, {"err", err.message()}};  // g
        log.warn(kTarget, "ignoring unparseable pin", fields);
        keep_listed();
        continue;
      }
    }
    auto survivors = filter_candidates(candidate_refs(offered), installed, pin);
    // No candidates remain, because none are newer, within the pin or from the preferred source.
    // The installed entry stays and is listed, for System packages too.
    if (survivors.empty()) {  // i
      keep_listed();
      continue;
    }
    auto chosen =
        choose_candidate(name, std::move(survivors), installed.installed_by, installed.pinned);
    // The selection error becomes the cause of a Resolve error that names the package.
    if (!chosen)
      return std::unexpected(ResolveError(ResolveError::Kind::Resolve, {name},
                                          platform::share(std::move(chosen.error()))));  // j
    // Only a new store path counts as a change, so a candidate with the same path but different
    // version text replaces the entry without being reported.
    if (chosen->store_path != installed.store_path)
      out.changed.push_back(change_of(name, installed, *chosen));  // l
    out.packages.push_back(std::move(*chosen));                    // k, l
  }
  // A Resolve error returned inside the loop takes precedence over this one.
  if (!missing_system.empty())
    return std::unexpected(missing_system_packages(
        std::vector<std::string>(missing_system.begin(), missing_system.end())));

  // Walks the map, so new packages are appended in name order, and repeated equal adds appear
  // once. Installed names were already handled in the loop.
  for (const auto& [name, request] : first_adds) {
    if (base.packages.contains(name)) continue;
    out.packages.push_back(*request);
    out.added.push_back({name, request->version});
  }
  return out;
}

}  // namespace tep_nix
