// The initialisation lock: `<data directory>/.init.lock`, held (flock, exclusive) while a store
// is being put in place, so that two initialisations on one data directory run one after the
// other.
#pragma once

#include <expected>
#include <filesystem>

#include "platform/fs/lock.hpp"
#include "tep-nix/src/init/init_error.hpp"

namespace tep_nix {

// Creates `dir` with its missing parents (0777), opens or creates the lock file (0666, never
// truncated) and waits without a time limit for the exclusive lock. Failures are LockFailed
// with the directory or the lock file.
std::expected<platform::FileLock, InitError> acquire_init_lock(const std::filesystem::path& dir);

}  // namespace tep_nix
