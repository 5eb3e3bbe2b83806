/*
 * Takes the exclusive init lock in a data directory, creating the directory first. Each failing
 * step becomes LockFailed, carrying the displayed path of the directory or the lock file, with the
 * OS error as cause.
 */
#include "tep-nix/src/init/init_lock.hpp"

#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"

namespace tep_nix {

namespace {

InitError lock_failed(const std::filesystem::path& p, const platform::OsError& e) {
  return InitError(InitError::Kind::LockFailed, {platform::display_path(p)}, platform::share(e));
}

}  // namespace

std::expected<platform::FileLock, InitError> acquire_init_lock(const std::filesystem::path& dir) {
  if (auto made = platform::create_dir_all(dir, 0777); !made)
    return std::unexpected(lock_failed(dir, made.error()));
  const auto path = dir / ".init.lock";
  auto fd = platform::open_lock_file(path);
  if (!fd) return std::unexpected(lock_failed(path, fd.error()));
  auto lock = platform::lock_exclusive(std::move(*fd));
  if (!lock) return std::unexpected(lock_failed(path, lock.error()));
  return std::move(*lock);
}

}  // namespace tep_nix
