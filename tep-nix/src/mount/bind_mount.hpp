// Makes the persistent store on the data partition visible at the Nix mount point with a bind
// mount. Report lines go to standard error, never to standard output.
#pragma once

#include <filesystem>

#include "platform/core/error.hpp"

namespace tep_nix {

enum class BindOutcome {
  Bound,
  // Something is mounted on the target already (whatever it is); nothing was mounted.
  AlreadyMounted,
  // The source is not a directory: its line is written, the target left untouched, and the
  // command ends with status 1.
  SourceMissing,
};

// Fails with a MountError.
platform::Result<BindOutcome> bind_mount_store(const std::filesystem::path& source,
                                               const std::filesystem::path& target);

}  // namespace tep_nix
