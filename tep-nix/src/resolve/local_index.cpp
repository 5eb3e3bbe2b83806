#include "tep-nix/src/resolve/local_index.hpp"

#include <algorithm>
#include <set>
#include <string_view>

namespace tep_nix {

std::expected<std::vector<PackageRequest>, MissingSystemPackages> packages_from_index(
    const std::vector<PackageEntry>& entries, const std::vector<std::string>& system_packages) {
  std::set<std::string_view> listed;
  for (const PackageEntry& e : entries) listed.insert(e.name);
  std::vector<std::string> missing;
  for (const std::string& name : system_packages)
    if (!listed.contains(name)) missing.push_back(name);
  if (!missing.empty()) {
    std::sort(missing.begin(), missing.end());
    missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
    return std::unexpected(MissingSystemPackages(std::move(missing)));
  }
  std::set<std::string_view> system(system_packages.begin(), system_packages.end());
  std::vector<PackageRequest> requests;
  requests.reserve(entries.size());
  for (const PackageEntry& e : entries) {
    requests.push_back(
        {.name = e.name,
         .version = e.version,
         .store_path = e.store_path,
         .category = e.category,
         .description = e.description,
         .upgrade_strategy = e.upgrade_strategy,
         .install_strategy = e.install_strategy,
         .installed_by = system.contains(e.name) ? InstalledBy::System : InstalledBy::User,
         .installed_from = "local",
         .pinned = std::nullopt,
         .metadata = e.metadata});
  }
  return requests;
}

}  // namespace tep_nix
