// What a profile change did, told as INFO events on the diagnostic target: "Profile
// unchanged." or a counts line and one line per added, removed and changed package, each group
// in byte order of the names.
#pragma once

#include <string>
#include <vector>

#include "tep-nix/src/upgrade/profile_change.hpp"

namespace tep_nix::cli {

void report_profile_change(const PackageChanges& changes);

// The stderr block that names the packages an upgrade held back, in byte order of the names;
// the caller writes it only when `kept` is not empty.
std::string kept_packages_warning(const std::vector<NamedVersion>& kept);

}  // namespace tep_nix::cli
