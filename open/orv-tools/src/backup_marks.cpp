#include "open/orv-tools/src/backup_marks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "open/orv-tools/src/backup.hpp"
#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"

namespace orv_tools {

namespace fs = std::filesystem;
using platform::OsError;
using platform::Result;

namespace {

std::unexpected<platform::ErrorPtr> os_fail(const OsError& e) { return platform::fail(e); }

Result<void> lift(std::expected<void, OsError> r) {
  if (!r) return os_fail(r.error());
  return {};
}

Result<bool> is_mark(const fs::path& path) {
  auto st = platform::maybe_lstat(path);
  if (!st) return os_fail(st.error());
  return *st && S_ISREG((*st)->st_mode);
}

Result<void> remove_if_there(std::expected<void, OsError> removed) {
  if (!removed && removed.error().code() != ENOENT) return os_fail(removed.error());
  return {};
}

fs::path directory_of(const fs::path& p) {
  return p.parent_path().empty() ? fs::path(".") : p.parent_path();
}

}  // namespace

const char* saving_mark() {
  return ::geteuid() == 0 ? "trusted.orv-tools.saving" : "user.orv-tools.saving";
}

fs::path BackupMarks::beside(std::string_view suffix) const {
  fs::path top = root_.has_filename() ? root_ : root_.parent_path();
  return directory_of(top) / ("." + top.filename().native() + std::string(suffix));
}

Result<BackupMarks::State> BackupMarks::state() const {
  auto applied = is_mark(applied_path());
  if (!applied) return std::unexpected(applied.error());
  if (*applied) return State::Applied;
  auto open = is_mark(open_path());
  if (!open) return std::unexpected(open.error());
  return *open ? State::Open : State::Unmarked;
}

Result<void> BackupMarks::start_over_if_applied(const fs::path& list) const {
  fs::path applied = applied_path();
  auto was_applied = is_mark(applied);
  if (!was_applied) return std::unexpected(was_applied.error());
  if (!*was_applied) return {};
  fs::path holder = applied.parent_path();
  log_step(kBackupTarget, platform::fmt("{} was applied: a new backup replaces it",
                                        {platform::display_path(holder)}));
  // The old tree leaves first, in one step: a cut on the way leaves a backup without a tree,
  // still marked applied, never a part of the old one. It goes by the name of the saves in
  // progress (marked as their leftover where it can be), which the next run clears.
  fs::path saving = saving_path();
  auto tree = platform::maybe_lstat(root_);
  if (!tree) return os_fail(tree.error());
  if (*tree) {
    // The caller found nothing of the saving name but the program's own leftover.
    if (auto r = remove_if_there(platform::remove_path_any(saving)); !r) return r;
    (void)platform::set_empty_xattr(root_, saving_mark());
    if (auto r = platform::rename_path(root_, saving); !r) return os_fail(r.error());
  }
  // Its list names as added what is the user's since the application.
  if (auto r = remove_if_there(platform::remove_file(list)); !r) return r;
  for (const fs::path& dir : {holder, directory_of(list)})
    if (auto r = platform::fsync_path(dir); !r) return os_fail(r.error());
  if (auto r = remove_if_there(platform::remove_path_any(saving)); !r) return r;
  // Open again: what this run saves and records from now on is the new backup.
  if (auto r = platform::rename_path(applied, open_path()); !r) return os_fail(r.error());
  return lift(platform::fsync_path(holder));
}

Result<void> BackupMarks::mark_open() const {
  fs::path mark = open_path();
  auto there = is_mark(mark);
  if (!there) return std::unexpected(there.error());
  if (*there) return {};
  auto fd = platform::open_fd(mark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return os_fail(fd.error());
  return lift(fd->close());
}

Result<void> BackupMarks::mark_applied() const {
  fs::path open = open_path();
  auto is_backup = is_mark(open);
  if (!is_backup) return std::unexpected(is_backup.error());
  if (!*is_backup) return {};
  if (auto r = platform::rename_path(open, applied_path()); !r) return os_fail(r.error());
  return lift(platform::fsync_path(directory_of(open)));
}

}  // namespace orv_tools
