// The install requests of `build-profile` and `reset-profile`: every entry of a local index,
// taken as it stands, after checking that the system packages are all listed.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "tep-nix/src/index/candidates.hpp"
#include "tep-nix/src/index/documents.hpp"
#include "tep-nix/src/resolve/resolve.hpp"

namespace tep_nix {

// One request per entry in index order, installed by System when its name is one of
// `system_packages` (exact text). Missing system names are reported sorted and once each.
std::expected<std::vector<PackageRequest>, MissingSystemPackages> packages_from_index(
    const PackageEntries& entries, const std::vector<std::string>& system_packages);

}  // namespace tep_nix
