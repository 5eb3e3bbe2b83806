#include "platform/fs/replace.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "platform/fs/dir.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/lock.hpp"

namespace platform {

namespace {

using Step = ReplaceError::Step;

std::unexpected<ReplaceError> failed(Step step, OsError error) {
  return std::unexpected(ReplaceError{step, error});
}

// Closing reports a write error that the file system deferred (over the network, for one).
std::expected<void, OsError> close_checked(UniqueFd fd) {
  if (::close(fd.release()) != 0 && errno != EINTR) return std::unexpected(OsError::last());
  return {};
}

std::expected<void, ReplaceError> write_in_place(const std::filesystem::path& target,
                                                 const ContentWriter& write_contents) {
  auto fd = open_fd(target, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return failed(Step::Create, fd.error());
  if (auto w = write_contents(fd->get()); !w) return failed(Step::Write, w.error());
  if (auto c = close_checked(std::move(*fd)); !c) return failed(Step::Write, c.error());
  return {};
}

// The old file's owner on the temporary one; false when the process may not give it (a user
// who can write a file of another's).
bool take_owner(int fd, const struct stat& old) {
  auto own = stat_fd(fd);
  if (own && own->st_uid == old.st_uid && own->st_gid == old.st_gid) return true;
  return bool(change_owner_fd(fd, old.st_uid, old.st_gid));
}

enum class Outcome { Replaced, KeepOwner };

// Whether `name` is "<document>.tmp.<pid>.<tag>", a temporary name that create_own_temp makes.
bool is_temp_name(std::string_view name, std::string_view document) {
  constexpr std::string_view kInfix = ".tmp.";
  constexpr std::size_t kTagDigits = 8;
  if (!name.starts_with(document)) return false;
  name.remove_prefix(document.size());
  if (!name.starts_with(kInfix)) return false;
  name.remove_prefix(kInfix.size());
  const std::size_t dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos || name.size() - dot - 1 != kTagDigits)
    return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool digit = c >= '0' && c <= '9';
    if (i < dot ? !digit : i > dot && !digit && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

// The writers' lock file beside the document, "<target>.lock", created when missing (mode 0666,
// the umask applies) and never removed. A run holds it shared, when it can, while it creates
// and locks its temporary file, and removes leftovers only while it holds it exclusively; so a
// remover never takes a file that is created but not yet locked for a leftover. Nobody waits
// for it: a caller's script may hold it (or the directory) for as long as the run lasts. None
// when it cannot be opened (a read-only directory, something else in the way).
std::optional<UniqueFd> open_lock_beside(const std::filesystem::path& target) {
  auto fd = open_fd(target.native() + ".lock", O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (!fd) return std::nullopt;
  return std::move(*fd);
}

bool try_flock(const std::optional<UniqueFd>& fd, int operation) {
  return fd && flock_fd(fd->get(), operation | LOCK_NB);
}

// Removes the temporary files of runs that are gone: a run holds the lock of its temporary
// file from creating it to renaming it, so a file whose lock can be taken is what a run killed
// before its rename (a power cut) left. A live run's file, locked, is left alone, and so is
// any file that cannot be opened or locked. Called with the lock file held exclusively.
void remove_leftovers(const std::filesystem::path& dir, std::string_view document) {
  auto dir_fd = open_fd(dir, O_RDONLY | O_DIRECTORY);
  if (!dir_fd) return;
  auto listing_fd = dup_fd(dir_fd->get());
  if (!listing_fd) return;
  auto listing = DirStream::open(std::move(*listing_fd));
  if (!listing) return;
  for (;;) {
    auto entry = listing->next();
    if (!entry || !*entry) return;
    const std::string& name = (*entry)->name;
    if (!is_temp_name(name, document)) continue;
    auto fd = open_at(dir_fd->get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) continue;
    auto st = stat_fd(fd->get());
    if (!st || !S_ISREG(st->st_mode)) continue;
    auto lock = try_lock_exclusive(std::move(*fd));
    if (!lock || !*lock) continue;
    (void)remove_at(dir_fd->get(), name, false);
  }
}

// Whether `fd` is still the file that `path` names.
bool still_named(int fd, const std::filesystem::path& path) {
  auto held = stat_fd(fd);
  auto named = lstat_path(path);
  return held && named && held->st_dev == named->st_dev && held->st_ino == named->st_ino;
}

// A name beside `target` that only this run writes: "<target>.tmp.<pid>.<tag>", created with
// O_EXCL, so that two runs never share one temporary file, and locked (flock) until it is
// renamed, which tells a live run's file from a leftover. The tag differs between attempts and
// between runs of one pid (a device may give a script's command the same pid at each boot), so
// a name that is taken is passed over. The file is created and locked under the shared lock of
// `lock` when that can be had at once. Without it, a run that is removing leftovers may take
// the new file for one before it is locked: then that run holds its lock, or its name is gone,
// and another file is made.
std::expected<UniqueFd, OsError> create_own_temp(const std::filesystem::path& target,
                                                 const std::optional<UniqueFd>& lock,
                                                 std::filesystem::path& temp) {
  constexpr unsigned kAttempts = 64;
  const auto pid = static_cast<unsigned long>(::getpid());
  bool creating = false;
  for (unsigned attempt = 1;; ++attempt) {
    if (!creating) creating = try_flock(lock, LOCK_SH);
    const auto now =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const auto tag = static_cast<std::uint32_t>(now ^ (now >> 32)) + attempt;
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".tmp.%lu.%08x", pid, static_cast<unsigned>(tag));
    temp = target;
    temp += suffix;
    auto fd = open_fd(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!fd && (fd.error().code() != EEXIST || attempt == kAttempts)) return fd;
    if (!fd) continue;
    auto locked = flock_fd(fd->get(), LOCK_EX | LOCK_NB);
    // On a file system without flock the file stays unlocked, and no run removes leftovers.
    if (!locked && locked.error().code() != EWOULDBLOCK) return fd;
    if (locked && still_named(fd->get(), temp)) return fd;
    if (attempt == kAttempts) return std::unexpected(locked ? OsError(ENOENT) : locked.error());
  }
}

std::expected<Outcome, ReplaceError> write_synced(UniqueFd fd, const struct stat* old,
                                                  const ContentWriter& write_contents) {
  if (old) {
    if (!take_owner(fd.get(), *old)) return Outcome::KeepOwner;
    // After the owner: a change of owner clears the set-user-ID and set-group-ID bits.
    if (auto m = change_mode_fd(fd.get(), old->st_mode & 07777); !m)
      return failed(Step::Write, m.error());
  }
  if (auto w = write_contents(fd.get()); !w) return failed(Step::Write, w.error());
  if (auto s = fsync_fd(fd.get()); !s) return failed(Step::Write, s.error());
  if (auto c = close_checked(std::move(fd)); !c) return failed(Step::Write, c.error());
  return Outcome::Replaced;
}

}  // namespace

std::expected<void, ReplaceError> replace_file(const std::filesystem::path& target,
                                               const ContentWriter& write_contents) {
  // A cut name would replace another file.
  if (holds_nul(target.native())) return failed(Step::Create, OsError(EINVAL));
  std::optional<struct stat> old;
  if (auto st = maybe_lstat(target); st && *st) old = **st;
  if (old && (!S_ISREG(old->st_mode) || old->st_nlink > 1))
    return write_in_place(target, write_contents);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::filesystem::path temp;
  std::expected<UniqueFd, OsError> fd;
  {
    auto lock = open_lock_beside(target);
    if (try_flock(lock, LOCK_EX)) remove_leftovers(dir, target.filename().native());
    fd = create_own_temp(target, lock, temp);
    // The lock file is let go (closed) once the temporary file is locked.
  }
  if (!fd) return failed(Step::Create, fd.error());
  // The lock lives as long as one descriptor of the file is open: this one keeps it from the
  // close that reports the write errors until after the rename.
  auto keep_lock = dup_fd(fd->get());
  if (!keep_lock) {
    (void)remove_file(temp);
    return failed(Step::Create, keep_lock.error());
  }
  auto written = write_synced(std::move(*fd), old ? &*old : nullptr, write_contents);
  if (written && *written == Outcome::KeepOwner) {
    (void)remove_file(temp);
    return write_in_place(target, write_contents);
  }
  if (written) {
    if (auto r = rename_path(temp, target); !r) written = failed(Step::Write, r.error());
  }
  if (!written) {
    (void)remove_file(temp);
    return std::unexpected(written.error());
  }
  keep_lock->reset();
  (void)fsync_path(dir);  // not every file system syncs a directory
  return {};
}

std::expected<void, ReplaceError> replace_file(const std::filesystem::path& target,
                                               std::string_view contents) {
  return replace_file(target, [contents](int fd) { return write_all(fd, contents); });
}

}  // namespace platform
