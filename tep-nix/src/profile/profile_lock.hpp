// The profile lock: an exclusive flock on `.lock` in the profile directory, held by every
// operation that changes the profile. The file is created when missing and never truncated,
// written or removed; its content means nothing.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/fs/fd.hpp"
#include "platform/fs/lock.hpp"
#include "tep-nix/src/profile/profile_errors.hpp"

namespace tep_nix {

inline constexpr std::string_view kProfileLockName = ".lock";

// Creates the profile directory with its missing parents (0777, umask applies) and syncs the
// parent of each directory it made, so that a generation written into a new profile directory
// is not lost with the directory's own entry at a power cut.
std::expected<void, platform::OsError> make_profile_dir(const std::filesystem::path& profile_dir);

// Makes the profile directory as `make_profile_dir` does, then opens
// `.lock` for writing, creating it 0666. CreateDir names the profile directory; a failure to
// open the file is Lock.
std::expected<platform::UniqueFd, ProfileBuildError> open_profile_lock_file(
    const std::filesystem::path& profile_dir);

// Opens the lock file and waits, without a time limit, until the lock is granted. A holder
// never locks again in the same process (the second open would wait for the first): pass the
// FileLock down instead.
std::expected<platform::FileLock, ProfileBuildError> lock_profile(
    const std::filesystem::path& profile_dir);

}  // namespace tep_nix
