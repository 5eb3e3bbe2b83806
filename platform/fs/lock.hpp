// Advisory whole-file locks (flock). A `FileLock` owns the descriptor that holds the lock;
// dropping it unlocks and closes. Descriptors are close-on-exec, so no child inherits a lock.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "platform/core/error.hpp"
#include "platform/fs/fd.hpp"

namespace platform {

class FileLock {
 public:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&& o) noexcept {
    if (this != &o) {
      release();
      fd_ = std::move(o.fd_);
    }
    return *this;
  }
  ~FileLock() { release(); }
  int fd() const { return fd_.get(); }

 private:
  void release();  // unlock, then close; errors ignored
  UniqueFd fd_;
};

// One flock(2) call.
std::expected<void, OsError> flock_fd(int fd, int operation);

// Blocks until the exclusive lock is granted. A wait interrupted by a signal is retried.
// On failure the descriptor is closed.
std::expected<FileLock, OsError> lock_exclusive(UniqueFd file);

// Never waits: the lock; nullopt when it is held elsewhere (the descriptor is closed); or the
// error of any other failure (the descriptor is closed).
std::expected<std::optional<FileLock>, OsError> try_lock_exclusive(UniqueFd file);

// flock(LOCK_UN), errors ignored.
void unlock_file(int fd);

// Opens (creating with mode 0666, never truncating) a lock file for writing.
std::expected<UniqueFd, OsError> open_lock_file(const std::filesystem::path& p);

}  // namespace platform
