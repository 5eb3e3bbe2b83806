// The lock that serialises read-modify-write edits of one file (the server registry, nix.conf):
// a blocking exclusive lock on the sibling file "<target>.lock".
#pragma once

#include <expected>
#include <filesystem>
#include <vector>

#include "platform/fs/lock.hpp"
#include "tep-nix/src/fs_sync/registry_write_error.hpp"

namespace tep_nix {

class EditLock {
 public:
  // Creates the lock file (0666) and its missing directories, then waits for the lock. A
  // failure is RegistryWriteError::Write naming the lock file; it leaves no directory behind.
  static std::expected<EditLock, RegistryWriteError> take(const std::filesystem::path& target);

  EditLock(EditLock&&) noexcept = default;
  EditLock& operator=(EditLock&&) = delete;
  // Unless the edit was kept: when this lock made directories, the lock file and the
  // directories that are still empty go again, so a failed edit leaves nothing behind. A lock
  // file in a directory that existed before is never deleted.
  ~EditLock();

  // The edit succeeded: everything made for the lock stays.
  void keep() { made_.clear(); }

 private:
  EditLock(platform::FileLock lock, std::filesystem::path path,
           std::vector<std::filesystem::path> made)
      : lock_(std::move(lock)), path_(std::move(path)), made_(std::move(made)) {}

  platform::FileLock lock_;
  std::filesystem::path path_;
  std::vector<std::filesystem::path> made_;  // outermost first
};

}  // namespace tep_nix
