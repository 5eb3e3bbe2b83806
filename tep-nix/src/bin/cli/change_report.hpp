// What a profile change did, told as INFO events on the diagnostic target: "Profile
// unchanged." or a counts line and one line per added, removed and changed package, each group
// in byte order of the names.
#pragma once

#include "tep-nix/src/upgrade/profile_change.hpp"

namespace tep_nix::cli {

void report_profile_change(const PackageChanges& changes);

}  // namespace tep_nix::cli
