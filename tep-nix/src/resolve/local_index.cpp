/*
 * Builds install requests from a local index, after checking that each requested system package
 * name appears among the index entries. If any are absent, it returns only the absent names,
 * sorted and deduplicated. Otherwise every entry becomes one request in index order. An entry is
 * marked System when its exact name is in `system_packages` and User otherwise, and every request
 * gets installed_from "local" and no pin.
 */
#include "tep-nix/src/resolve/local_index.hpp"

#include <algorithm>
#include <set>
#include <string_view>

namespace tep_nix {

std::expected<std::vector<PackageRequest>, MissingSystemPackages> packages_from_index(
    const PackageEntries& entries, const std::vector<std::string>& system_packages) {
  // Names the index offers, for exact, case-sensitive lookups; "Hello" does not satisfy "hello".
  std::set<std::string_view> listed;
  for (std::size_t i = 0; i < entries.size(); ++i) listed.insert(entries.name(i));
  std::vector<std::string> missing;
  for (const std::string& name : system_packages)
    if (!listed.contains(name)) missing.push_back(name);
  if (!missing.empty()) {
    // Sorting then `unique` collapses repeats, so {"b", "a", "b"} with neither present reports "a,
    // b".
    std::sort(missing.begin(), missing.end());
    missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
    return std::unexpected(MissingSystemPackages(std::move(missing)));
  }
  // Views into `system_packages`, which outlives this function's use of them.
  std::set<std::string_view> system(system_packages.begin(), system_packages.end());
  std::vector<PackageRequest> requests;
  requests.reserve(entries.size());
  // `e` is a local object, so its strings can be moved into the request without altering
  // `entries`.
  for (PackageEntry e : entries) {
    // Computed before `e.name` is moved out below.
    bool by_system = system.contains(e.name);
    requests.push_back({.name = std::move(e.name),
                        .version = std::move(e.version),
                        .store_path = std::move(e.store_path),
                        .category = std::move(e.category),
                        .description = std::move(e.description),
                        .upgrade_strategy = e.upgrade_strategy,
                        .install_strategy = e.install_strategy,
                        .installed_by = by_system ? InstalledBy::System : InstalledBy::User,
                        .installed_from = "local",
                        .pinned = std::nullopt,
                        .metadata = std::move(e.metadata)});
  }
  return requests;
}

}  // namespace tep_nix
