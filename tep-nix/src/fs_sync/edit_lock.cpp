#include "tep-nix/src/fs_sync/edit_lock.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"
#include "tep-nix/src/fs_sync/durable.hpp"

namespace tep_nix {

namespace {

using Path = std::filesystem::path;

// Removes the directories (innermost first) while they are empty.
void remove_made(const std::vector<Path>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it)
    if (::rmdir(it->c_str()) != 0) return;
}

// Whether the locked descriptor is still the file at `path`: a failed edit that made the lock's
// directory removes the lock file, and whoever waited on the removed file must lock anew.
bool still_linked(int fd, const Path& path) {
  auto held = platform::stat_fd(fd);
  auto named = platform::stat_path(path);
  return held && named && held->st_dev == named->st_dev && held->st_ino == named->st_ino;
}

}  // namespace

std::expected<EditLock, RegistryWriteError> EditLock::take(const Path& target) {
  Path path(target.native() + ".lock");
  std::vector<Path> made;
  auto fail = [&](const platform::OsError& e) {
    remove_made(made);
    return std::unexpected(RegistryWriteError(RegistryWriteError::Kind::Write,
                                              {platform::display_path(path)}, platform::share(e)));
  };
  for (;;) {
    if (path.has_parent_path()) {
      std::vector<Path> now_made;
      if (auto ok = platform::create_dir_all(path.parent_path(), 0777, &now_made); !ok)
        return fail(ok.error());
      made.insert(made.end(), now_made.begin(), now_made.end());
      // The edit's file goes into these directories; the writer finds them already there.
      if (auto ok = sync_parents_of(now_made); !ok) return fail(ok.error());
    }
    auto fd = platform::open_lock_file(path);
    if (!fd) return fail(fd.error());
    auto lock = platform::lock_exclusive(std::move(*fd));
    if (!lock) return fail(lock.error());
    if (still_linked(lock->fd(), path)) return EditLock(std::move(*lock), path, std::move(made));
  }
}

EditLock::~EditLock() {
  if (made_.empty()) return;
  // Before the unlock, so that no waiter takes the removed file for good.
  (void)platform::remove_file(path_);
  remove_made(made_);
}

}  // namespace tep_nix
