// The profile path that a package feed entry names for its tarball's store. It is printed for
// the firmware's scripts, which go on to use it, so only a plain path inside the store passes.
#pragma once

#include <string_view>

namespace tep_nix {

// An absolute path under "/nix/" with at least one name after it, no "." or ".." component
// and no control character (C0, DEL or C1).
bool is_usable_profile_path(std::string_view path);

}  // namespace tep_nix
