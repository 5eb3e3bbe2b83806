/*
 * Takes the profile lock in three steps: make the profile directory and sync the parents of what
 * was created, open the lock file, then block on an exclusive lock. Each failure comes back as a
 * ProfileBuildError.
 */
#include "tep-nix/src/profile/profile_lock.hpp"

#include <vector>

#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"
#include "tep-nix/src/fs_sync/durable.hpp"

namespace tep_nix {

std::expected<void, platform::OsError> make_profile_dir(const std::filesystem::path& profile_dir) {
  // Receives only the directories this call created, so directories that already existed are not
  // synced again.
  std::vector<std::filesystem::path> made;
  if (auto r = platform::create_dir_all(profile_dir, 0777, &made); !r) return r;
  return sync_parents_of(made);
}

std::expected<platform::UniqueFd, ProfileBuildError> open_profile_lock_file(
    const std::filesystem::path& profile_dir) {
  // A failure either to create or to sync the directory becomes CreateDir, naming the profile
  // directory.
  if (auto r = make_profile_dir(profile_dir); !r)
    return std::unexpected(ProfileBuildError(ProfileBuildError::Kind::CreateDir,
                                             {platform::display_path(profile_dir)},
                                             platform::share(r.error())));
  auto fd = platform::open_lock_file(profile_dir / kProfileLockName);
  if (!fd) return std::unexpected(
        ProfileBuildError(ProfileBuildError::Kind::Lock, {}, platform::share(fd.error())));
  return std::move(*fd);
}

std::expected<platform::FileLock, ProfileBuildError> lock_profile(
    const std::filesystem::path& profile_dir) {
  auto fd = open_profile_lock_file(profile_dir);
  if (!fd) return std::unexpected(fd.error());
  // The descriptor is moved into the lock request. A failure to get the lock is reported as Lock,
  // like a failure to open the file.
  auto lock = platform::lock_exclusive(std::move(*fd));
  if (!lock) return std::unexpected(
        ProfileBuildError(ProfileBuildError::Kind::Lock, {}, platform::share(lock.error())));
  return std::move(*lock);
}

}  // namespace tep_nix
