/*
 * Takes and drops exclusive flock(2) locks on lock files opened for writing; a granted lock moves
 * the descriptor into a FileLock, whose release unlocks it and then resets it.
 */
#include "platform/fs/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/fs/fs.hpp"

namespace platform {

void FileLock::release() {
  if (fd_.valid()) {
    unlock_file(fd_.get());
    // Leaves fd_ invalid, so a later call from the destructor does nothing.
    fd_.reset();
  }
}

std::expected<void, OsError> flock_fd(int fd, int operation) {
  if (::flock(fd, operation) != 0) return std::unexpected(OsError::last());
  return {};
}

std::expected<FileLock, OsError> lock_exclusive(UniqueFd file) {
  for (;;) {
    auto r = flock_fd(file.get(), LOCK_EX);
    if (r) return FileLock(std::move(file));
    if (r.error().code() != EINTR) return std::unexpected(r.error());
  }
}

std::expected<std::optional<FileLock>, OsError> try_lock_exclusive(UniqueFd file) {
  for (;;) {
    auto r = flock_fd(file.get(), LOCK_EX | LOCK_NB);
    if (r) return std::optional<FileLock>(FileLock(std::move(file)));
    // EWOULDBLOCK, possible only with LOCK_NB, means another open file holds the lock; EINTR goes
    // round the loop again.
    if (r.error().code() == EWOULDBLOCK) return std::optional<FileLock>();
    if (r.error().code() != EINTR) return std::unexpected(r.error());
  }
}

void unlock_file(int fd) { (void)::flock(fd, LOCK_UN); }

std::expected<UniqueFd, OsError> open_lock_file(const std::filesystem::path& p) {
  return open_fd(p, O_WRONLY | O_CREAT, 0666);
}

}  // namespace platform
