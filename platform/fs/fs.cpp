/*
 * Thin wrappers over Linux system calls that turn each result into std::expected, with errno taken
 * into an OsError by last_error straight after the failing call. Functions taking a path first
 * check it with any_nul and fail with EINVAL before any call is made, and calls that can be
 * interrupted loop while errno is EINTR. A few functions are built from the others: create_dir_all
 * drives make_chain, which uses make_or_find_dir and make_dir; maybe_stat and maybe_lstat pass
 * stat_path and lstat_path through absent_as_nullopt; fsync_path, sync_path and read_file open a
 * UniqueFd with open_fd, which closes it when they return.
 */
#include "platform/fs/fs.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#ifndef STATX_MNT_ID
// Lets the file build against headers that lack the flag; a kernel that does not know the bit
// leaves it out of stx_mask, which entry_marks checks before it uses stx_mnt_id.
#define STATX_MNT_ID 0x00001000U  // linux/stat.h of Linux 5.8
#endif

namespace platform {

namespace {

// Must run straight after the failing call, since anything in between may change errno.
std::unexpected<OsError> last_error() { return std::unexpected(OsError::last()); }

// True when any of the given paths holds a NUL byte; the fold stops at the first one found, so
// rename checks both `from` and `to` with one call.
template <class... Paths>
bool any_nul(const Paths&... paths) {
  return (holds_nul(std::string_view(paths.native())) || ...);
}

std::unexpected<OsError> invalid() { return std::unexpected(OsError(EINVAL)); }

// The result of a call that returns 0 on success and sets errno otherwise.
std::expected<void, OsError> checked(int rc) {
  if (rc != 0) return last_error();
  return {};
}

// Turns "no such entry" into an empty optional: ENOENT for a missing last component, and ENOTDIR
// when a component on the way is a file, as in "f/below". Any other error, ELOOP included, stays
// an error.
std::expected<std::optional<struct stat>, OsError> absent_as_nullopt(
    std::expected<struct stat, OsError> st) {
  if (st) return *st;
  int code = st.error().code();
  if (code == ENOENT || code == ENOTDIR) return std::nullopt;
  return std::unexpected(st.error());
}

// Follows links, so a link to a directory counts; any stat failure reads as false.
bool is_dir(const std::filesystem::path& p) {
  auto st = stat_path(p);
  return st && S_ISDIR(st->st_mode);
}

// mkdir that also accepts a directory found in its place: true when this call made it.
std::expected<bool, OsError> make_or_find_dir(const std::filesystem::path& p, mode_t mode) {
  auto made = make_dir(p, mode);
  if (made) return true;
  // EEXIST alone does not say what exists, so the entry is checked: a directory, or a link to one,
  // is found and gives false, and anything else keeps EEXIST.
  if (made.error().code() != EEXIST) return std::unexpected(made.error());
  if (is_dir(p)) return false;
  return std::unexpected(OsError(EEXIST));
}

// Creates `p` after its ancestors, climbing only when mkdir reports ENOENT. Each directory is
// appended to `made` after its parent's recursion returns, which gives outermost-first order. With
// only "a" existing, "a/b/c" fails with ENOENT; the call for "a/b" makes and records it; then the
// retry makes "a/b/c", so made is {a/b, a/b/c}.
std::expected<void, OsError> make_chain(const std::filesystem::path& p, mode_t mode,
                                        std::vector<std::filesystem::path>& made) {
  std::string_view s = p.native();
  while (s.size() > 1 && s.ends_with('/')) s.remove_suffix(1);
  // An empty path creates nothing and succeeds.
  if (s.empty()) return {};
  const std::filesystem::path path(s);
  auto first = make_or_find_dir(path, mode);
  // Only ENOENT means an ancestor is missing; ENOTDIR, or EEXIST from a file on the way, is
  // returned unchanged.
  if (!first && first.error().code() == ENOENT) {
    std::filesystem::path parent = path.parent_path();
    // A single relative name has an empty parent, and "/" is its own parent: there is nothing
    // further up to create, so the ENOENT stands.
    if (parent.empty() || parent == path) return std::unexpected(first.error());
    if (auto up = make_chain(parent, mode, made); !up) return up;
    // Retried once the ancestors exist; a directory that appeared meanwhile is accepted by
    // make_or_find_dir.
    first = make_or_find_dir(path, mode);
  }
  if (!first) return std::unexpected(first.error());
  // Only directories made by this call are recorded; a directory found in place is not.
  if (*first) made.push_back(path);
  return {};
}

}  // namespace

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::expected<UniqueFd, OsError> open_fd(const std::filesystem::path& p, int flags, mode_t mode) {
  return open_at(AT_FDCWD, p, flags, mode);
}

std::expected<UniqueFd, OsError> open_at(int dir_fd, const std::filesystem::path& name, int flags,
                                         mode_t mode) {
  if (any_nul(name)) return invalid();
  for (;;) {
    // O_CLOEXEC is added to every open, so no descriptor passes to a program started with exec.
    // `mode` matters only when the flags create a file.
    int fd = ::openat(dir_fd, name.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return last_error();
  }
}

std::expected<UniqueFd, OsError> dup_fd(int fd, int lowest) {
  // F_DUPFD_CLOEXEC sets close-on-exec in the same call that makes the copy, so there is no moment
  // when the copy lacks it.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
  if (copy < 0) return last_error();
  return UniqueFd(copy);
}

std::expected<void, OsError> dup_onto(int fd, int target) {
  if (::dup2(fd, target) < 0) return last_error();
  return {};
}

std::expected<std::size_t, OsError> read_some(int fd, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // 0 is a valid result (end of file, or an empty buffer) and is returned rather than retried.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

std::expected<std::size_t, OsError> read_some_at(int fd, std::span<char> buf, off_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

std::expected<std::size_t, OsError> write_some(int fd, std::string_view data) {
  for (;;) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

std::expected<void, OsError> seek_to(int fd, off_t offset) {
  if (::lseek(fd, offset, SEEK_SET) < 0) return last_error();
  return {};
}

std::expected<int, OsError> status_flags(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return last_error();
  return flags;
}

std::expected<void, OsError> set_status_flags(int fd, int flags) {
  if (::fcntl(fd, F_SETFL, flags) < 0) return last_error();
  return {};
}

std::expected<int, OsError> poll_fds(std::span<pollfd> fds, int timeout_ms) {
  int n = ::poll(fds.data(), fds.size(), timeout_ms);
  if (n < 0) return last_error();
  return n;
}

std::expected<void, OsError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = write_some(fd, data);
    if (!n) return std::unexpected(n.error());
    // A write that accepts nothing without an error would loop forever; EIO ends the loop.
    if (*n == 0) return std::unexpected(OsError(EIO));
    // A short write leaves the rest in `data` for the next round.
    data.remove_prefix(*n);
  }
  return {};
}

std::expected<void, OsError> fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

std::expected<void, OsError> fdatasync_fd(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

std::expected<void, OsError> truncate_fd(int fd, off_t length) {
  while (::ftruncate(fd, length) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

std::expected<void, OsError> sync_file_system_fd(int fd) { return checked(::syncfs(fd)); }

// Offset 0 with length 0 covers the whole file to its end; the result is dropped because the call
// is only a hint.
void start_writeback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

std::expected<void, OsError> fsync_path(const std::filesystem::path& p) {
  // O_RDONLY opens directories too. The descriptor closes when `fd` leaves scope, and any error
  // from that close is ignored.
  auto fd = open_fd(p, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return fsync_fd(fd->get());
}

std::expected<void, OsError> sync_path(const std::filesystem::path& p) {
  auto fd = open_fd(p, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return checked(::syncfs(fd->get()));
}

std::expected<void, OsError> remove_path_any(const std::filesystem::path& p) {
  auto st = lstat_path(p);  // also refuses a path holding NUL before the tree is removed
  if (!st) return std::unexpected(st.error());
  // Uses lstat, not stat, so a link to a directory is removed as a link; only a real directory
  // goes through remove_all.
  if (!S_ISDIR(st->st_mode)) return remove_file(p);
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
  // The error_code's value is taken as the errno number.
  if (ec) return std::unexpected(OsError(ec.value()));
  return {};
}

std::expected<void, OsError> make_dir(const std::filesystem::path& p, mode_t mode) {
  if (any_nul(p)) return invalid();
  return checked(::mkdir(p.c_str(), mode));
}

std::expected<void, OsError> make_dir_at(int dir_fd, const std::filesystem::path& name,
                                         mode_t mode) {
  if (any_nul(name)) return invalid();
  return checked(::mkdirat(dir_fd, name.c_str(), mode));
}

std::expected<void, OsError> create_dir_all(const std::filesystem::path& p, mode_t mode,
                                            std::vector<std::filesystem::path>* made) {
  std::vector<std::filesystem::path> ignored;
  // Without `made`, a local vector takes the records and is then dropped.
  return make_chain(p, mode, made ? *made : ignored);
}

std::expected<void, OsError> remove_file(const std::filesystem::path& p) {
  if (any_nul(p)) return invalid();
  return checked(::unlink(p.c_str()));
}

std::expected<void, OsError> rename_path(const std::filesystem::path& from,
                                         const std::filesystem::path& to) {
  if (any_nul(from, to)) return invalid();
  return checked(::rename(from.c_str(), to.c_str()));
}

std::expected<void, OsError> rename_at(int dir_fd, const std::filesystem::path& from,
                                       const std::filesystem::path& to, bool replace) {
  return rename_at(dir_fd, from, dir_fd, to, replace);
}

std::expected<void, OsError> rename_at(int from_dir, const std::filesystem::path& from, int to_dir,
                                       const std::filesystem::path& to, bool replace) {
  if (any_nul(from, to)) return invalid();
  // With RENAME_NOREPLACE the kernel itself refuses an existing target with EEXIST, in the same
  // step as the rename, rather than after a separate check.
  return checked(
      ::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), replace ? 0 : RENAME_NOREPLACE));
}

std::expected<void, OsError> rename_into(const std::filesystem::path& from, int dir_fd,
                                         const std::filesystem::path& to, bool replace) {
  if (any_nul(from, to)) return invalid();
  return checked(
      ::renameat2(AT_FDCWD, from.c_str(), dir_fd, to.c_str(), replace ? 0 : RENAME_NOREPLACE));
}

std::expected<void, OsError> remove_at(int dir_fd, const std::filesystem::path& name,
                                       bool directory) {
  if (any_nul(name)) return invalid();
  return checked(::unlinkat(dir_fd, name.c_str(), directory ? AT_REMOVEDIR : 0));
}

std::expected<void, OsError> make_symlink(const std::string& target,
                                          const std::filesystem::path& link) {
  if (holds_nul(target) || any_nul(link)) return invalid();
  return checked(::symlink(target.c_str(), link.c_str()));
}

std::expected<void, OsError> make_symlink_at(const std::string& target, int dir_fd,
                                             const std::filesystem::path& name) {
  if (holds_nul(target) || any_nul(name)) return invalid();
  return checked(::symlinkat(target.c_str(), dir_fd, name.c_str()));
}

std::expected<std::string, OsError> read_link(const std::filesystem::path& p) {
  if (any_nul(p)) return invalid();
  // readlink adds no NUL and cuts a long text without saying so, so a result that fills the buffer
  // may be cut, and the buffer is then doubled. A 256-byte target fills 256, is read again into
  // 512, and 256 < 512 ends the loop.
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return last_error();
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::expected<struct stat, OsError> stat_path(const std::filesystem::path& p) {
  if (any_nul(p)) return invalid();
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return last_error();
  return st;
}

std::expected<struct stat, OsError> lstat_path(const std::filesystem::path& p) {
  if (any_nul(p)) return invalid();
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return last_error();
  return st;
}

std::expected<struct stat, OsError> stat_fd(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return last_error();
  return st;
}

std::expected<std::optional<struct stat>, OsError> maybe_stat(const std::filesystem::path& p) {
  return absent_as_nullopt(stat_path(p));
}

std::expected<std::optional<struct stat>, OsError> maybe_lstat(const std::filesystem::path& p) {
  return absent_as_nullopt(lstat_path(p));
}

std::expected<EntryMarks, OsError> entry_marks(const std::filesystem::path& p) {
  if (any_nul(p)) return invalid();
  struct statx sx {};
  // AT_SYMLINK_NOFOLLOW reports a link itself, as lstat does.
  if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &sx) !=
      0)
    return last_error();
  EntryMarks out;
  // statx gives device numbers as a major and a minor; makedev joins them into the dev_t that stat
  // carries.
  out.st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out.st.st_ino = sx.stx_ino;
  out.st.st_mode = sx.stx_mode;
  out.st.st_nlink = sx.stx_nlink;
  out.st.st_uid = sx.stx_uid;
  out.st.st_gid = sx.stx_gid;
  out.st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  out.st.st_size = static_cast<off_t>(sx.stx_size);
  // Only whole seconds are copied; the nanosecond parts of the times are dropped.
  out.st.st_atime = sx.stx_atime.tv_sec;
  out.st.st_mtime = sx.stx_mtime.tv_sec;
  out.st.st_ctime = sx.stx_ctime.tv_sec;
  // No mount a process can see has the id 0; a user-mode emulator reports the mask without
  // the id, and an unknown id makes its callers take the cautious road.
  if ((sx.stx_mask & STATX_MNT_ID) && sx.stx_mnt_id != 0) out.mount_id = sx.stx_mnt_id;
  // An attribute counts only when the file system reports that it supports it (the mask bit) and
  // the file has it (the attribute bit).
  auto attr = [&](std::uint64_t bit) {
    return (sx.stx_attributes_mask & bit) && (sx.stx_attributes & bit);
  };
  out.immutable = attr(STATX_ATTR_IMMUTABLE);
  out.append_only = attr(STATX_ATTR_APPEND);
  return out;
}

std::string unescape_mount_field_bytes(std::string_view field) {
  auto is_octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // The test `i + 3 < size` ensures three characters follow the backslash; a shorter or
    // non-octal tail is copied as is. "a\040b" gives 4*8 = 32, a blank, so "a b"; "\777" gives
    // 511, which the mask keeps as 255.
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
        is_octal(field[i + 2]) && is_octal(field[i + 3])) {
      out += static_cast<char>(((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                (field[i + 3] - '0')) &
                               0xff);
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::expected<void, OsError> set_empty_xattr(const std::filesystem::path& p, const char* name) {
  if (any_nul(p)) return invalid();
  // Writes a value of length 0 with flags 0, so a missing attribute is created and an existing one
  // replaced.
  return checked(::lsetxattr(p.c_str(), name, "", 0, 0));
}

std::expected<bool, OsError> has_xattr(const std::filesystem::path& p, const char* name) {
  if (any_nul(p)) return invalid();
  // With a null buffer and size 0, lgetxattr only reports the value's size, so any result of 0 or
  // more, including 0 for an empty value, means the attribute is present.
  if (::lgetxattr(p.c_str(), name, nullptr, 0) >= 0) return true;
  if (errno == ENODATA) return false;
  return last_error();
}

std::expected<void, OsError> remove_xattr(const std::filesystem::path& p, const char* name) {
  if (any_nul(p)) return invalid();
  return checked(::lremovexattr(p.c_str(), name));
}

std::expected<struct statvfs, OsError> stat_file_system(const std::filesystem::path& p) {
  if (any_nul(p)) return invalid();
  struct statvfs vfs {};
  if (::statvfs(p.c_str(), &vfs) != 0) return last_error();
  return vfs;
}

std::expected<void, OsError> change_mode(const std::filesystem::path& p, mode_t mode) {
  if (any_nul(p)) return invalid();
  while (::chmod(p.c_str(), mode) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

std::expected<void, OsError> change_mode_fd(int fd, mode_t mode) {
  return checked(::fchmod(fd, mode));
}

std::expected<void, OsError> change_owner_fd(int fd, uid_t owner, gid_t group) {
  return checked(::fchown(fd, owner, group));
}

std::expected<std::string, OsError> read_file(const std::filesystem::path& p) {
  // The largest size a std::string can hold serves as the limit, so only memory bounds the read.
  return read_file(p, std::string().max_size());
}

std::expected<std::string, OsError> read_file(const std::filesystem::path& p, std::size_t limit) {
  auto fd = open_fd(p, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  std::string out;
  char buf[16384];
  for (;;) {
    std::size_t room = limit - out.size() + 1;  // one byte more tells a file that is too long
    // With limit 10, the first read asks for min(16384, 11) = 11 bytes. A 5-byte file returns 5
    // and then 0. An 11-byte file reaches size 11 > 10 and fails with EFBIG.
    auto n = read_some(fd->get(), std::span(buf, std::min(sizeof buf, room)));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
    if (out.size() > limit) return std::unexpected(OsError(EFBIG));
  }
  return out;
}

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // `<=` lets the text after the last slash, even an empty one, be taken as a component; at the
  // end find gives npos, which is cut to the size. For "/a//./b/" the pieces are "", "a", "", ".",
  // "b" and "", and only "a" and "b" are kept. ".." is kept, because only "" and "." are dropped.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view c = path.substr(start, slash - start);
    if (!c.empty() && c != ".") out.emplace_back(c);
    start = slash + 1;
  }
  return out;
}

std::expected<std::uint64_t, OsError> seek_end(int fd) {
  // The offset that SEEK_END returns is the size, and the descriptor's offset is left there.
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return last_error();
  return static_cast<std::uint64_t>(end);
}

std::expected<void, OsError> random_bytes(std::span<char> buf) {
  while (!buf.empty()) {
    // With GRND_NONBLOCK the call returns EAGAIN instead of blocking while the source is not
    // ready.
    ssize_t got = ::getrandom(buf.data(), buf.size(), GRND_NONBLOCK);
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // getrandom may return fewer bytes than asked for; the next round fills the rest of the span.
    buf = buf.subspan(static_cast<std::size_t>(got));
  }
  return {};
}

std::expected<std::filesystem::path, OsError> real_path(const std::filesystem::path& p) {
  if (any_nul(p)) return invalid();
  // With a null buffer, realpath allocates the result with malloc; it is copied into `out` and
  // then freed.
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return last_error();
  std::filesystem::path out(resolved);
  ::free(resolved);
  return out;
}

}  // namespace platform
