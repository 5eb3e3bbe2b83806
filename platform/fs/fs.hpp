// The file-system layer: one system call per function, EINTR retried where the call can be
// interrupted, every descriptor close-on-exec, and errno captured into the returned `OsError`
// before anything else runs. Callers never read errno.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/fs/fd.hpp"

namespace platform {

// open(2) with O_CLOEXEC always added; retried on EINTR.
std::expected<UniqueFd, OsError> open_fd(const std::filesystem::path& p, int flags,
                                         mode_t mode = 0666);

// openat(2) relative to the directory `dir_fd` (AT_FDCWD: the working directory), with
// O_CLOEXEC always added; retried on EINTR.
std::expected<UniqueFd, OsError> open_at(int dir_fd, const std::filesystem::path& name, int flags,
                                         mode_t mode = 0);

// A close-on-exec duplicate of `fd`, at the lowest free descriptor not below `lowest`.
std::expected<UniqueFd, OsError> dup_fd(int fd, int lowest = 0);
// dup2(2): `target` becomes a copy of `fd` (not close-on-exec, as standard streams need).
std::expected<void, OsError> dup_onto(int fd, int target);

// One read(2) into `buf`, retried on EINTR: the number of bytes read, 0 at the end of the file.
std::expected<std::size_t, OsError> read_some(int fd, std::span<char> buf);

// One write(2) of (a prefix of) `data`, retried on EINTR: the number of bytes written.
std::expected<std::size_t, OsError> write_some(int fd, std::string_view data);

// lseek(2) to `offset` from the start.
std::expected<void, OsError> seek_to(int fd, off_t offset);

// fcntl(2) F_GETFL and F_SETFL: the file-status flags (O_NONBLOCK, O_APPEND, ...).
std::expected<int, OsError> status_flags(int fd);
std::expected<void, OsError> set_status_flags(int fd, int flags);

// One poll(2) of `fds`: how many have events, 0 once `timeout_ms` passed (-1: no limit). EINTR
// comes back as the error: only the caller knows whether a signal ends its wait.
std::expected<int, OsError> poll_fds(std::span<pollfd> fds, int timeout_ms);

// One pread(2) at `offset`, retried on EINTR: the number of bytes read, 0 at the end.
std::expected<std::size_t, OsError> read_some_at(int fd, std::span<char> buf, off_t offset);

// Writes all of `data`: short writes continue, EINTR is retried, a write that accepts nothing
// fails (EIO when the kernel gave no error).
std::expected<void, OsError> write_all(int fd, std::string_view data);

// fsync(2) retried while it fails with EINTR.
std::expected<void, OsError> fsync_fd(int fd);

// fdatasync(2) retried while it fails with EINTR: the file's data and what reading it needs
// (its size), not its other metadata.
std::expected<void, OsError> fdatasync_fd(int fd);

// ftruncate(2) retried while it fails with EINTR: the file cut (or extended) to `length`.
std::expected<void, OsError> truncate_fd(int fd, off_t length);

// syncfs(2): writes out the whole file system that holds `fd`.
std::expected<void, OsError> sync_file_system_fd(int fd);

// Starts writing out the data of `fd` without waiting for it (sync_file_range with
// SYNC_FILE_RANGE_WRITE), so that a later sync finds less to wait for. Only a hint: where the
// call fails (a file system or an emulator without it), nothing happens.
void start_writeback(int fd);

// Opens `p` read-only (directories too), fsyncs it and closes it.
std::expected<void, OsError> fsync_path(const std::filesystem::path& p);

// Opens `p` read-only, syncs the whole file system that holds it (syncfs) and closes it.
std::expected<void, OsError> sync_path(const std::filesystem::path& p);

// mkdir(2); an existing entry fails with EEXIST.
std::expected<void, OsError> make_dir(const std::filesystem::path& p, mode_t mode);
// mkdirat(2).
std::expected<void, OsError> make_dir_at(int dir_fd, const std::filesystem::path& name,
                                         mode_t mode);

// Creates `p` and every missing ancestor with `mode` (umask applies); an existing directory is
// no error, and trailing slashes are ignored. Links on the way are followed. Fails with
// ENOTDIR/EEXIST when a component is not a directory. With `made`, the directories it created
// are appended there, outermost first (also when it fails later on).
std::expected<void, OsError> create_dir_all(const std::filesystem::path& p, mode_t mode = 0777,
                                            std::vector<std::filesystem::path>* made = nullptr);

// unlink(2).
std::expected<void, OsError> remove_file(const std::filesystem::path& p);
// Removes `p` itself, without following it: a directory with everything below it (links inside
// removed as links), any other entry alone. A missing `p` fails with ENOENT.
std::expected<void, OsError> remove_path_any(const std::filesystem::path& p);
// rename(2).
std::expected<void, OsError> rename_path(const std::filesystem::path& from,
                                         const std::filesystem::path& to);
// renameat(2) within one directory; without `replace` an existing `to` fails with EEXIST.
std::expected<void, OsError> rename_at(int dir_fd, const std::filesystem::path& from,
                                       const std::filesystem::path& to, bool replace = true);
// renameat2(2) of the path `from` to the entry `to` of `dir_fd`; without `replace` an existing
// `to` fails with EEXIST. Another file system fails with EXDEV.
std::expected<void, OsError> rename_into(const std::filesystem::path& from, int dir_fd,
                                         const std::filesystem::path& to, bool replace = true);
// The same between two directories (of one file system).
std::expected<void, OsError> rename_at(int from_dir, const std::filesystem::path& from, int to_dir,
                                       const std::filesystem::path& to, bool replace = true);
// unlinkat(2): the entry `name` of `dir_fd`; an empty directory with `directory` set.
std::expected<void, OsError> remove_at(int dir_fd, const std::filesystem::path& name,
                                       bool directory);

// symlink(2): a new link at `link` holding `target`.
std::expected<void, OsError> make_symlink(const std::string& target,
                                          const std::filesystem::path& link);
// symlinkat(2).
std::expected<void, OsError> make_symlink_at(const std::string& target, int dir_fd,
                                             const std::filesystem::path& name);
// The text of the link `p`, byte for byte, however long.
std::expected<std::string, OsError> read_link(const std::filesystem::path& p);

// stat(2) (links followed), lstat(2) (not followed), fstat(2).
std::expected<struct stat, OsError> stat_path(const std::filesystem::path& p);
std::expected<struct stat, OsError> lstat_path(const std::filesystem::path& p);
std::expected<struct stat, OsError> stat_fd(int fd);
// nullopt when `p` does not exist (ENOENT, ENOTDIR); other failures are errors.
std::expected<std::optional<struct stat>, OsError> maybe_stat(const std::filesystem::path& p);
std::expected<std::optional<struct stat>, OsError> maybe_lstat(const std::filesystem::path& p);

// What statx(2) reports of `p` (not followed): what lstat(2) gives (device, inode, mode, link
// count, owner, size, times to the second), the id of the mount that holds it (nullopt when the
// kernel cannot tell, before Linux 5.8; a mount point reports the mount on it), and its
// immutable and append-only attributes (false where the file system reports none).
struct EntryMarks {
  struct stat st {};
  std::optional<std::uint64_t> mount_id;
  bool immutable = false;
  bool append_only = false;
};
std::expected<EntryMarks, OsError> entry_marks(const std::filesystem::path& p);

// A path field of the kernel's mount tables as bytes: each backslash followed by three octal
// digits is the byte they give (the kernel writes a blank, a tab, a line feed and a backslash
// so, "\040"); every other byte is kept.
std::string unescape_mount_field_bytes(std::string_view field);

// Extended attributes of `p` itself, a link not followed: lsetxattr(2) with an empty value,
// whether lgetxattr(2) finds the attribute (a missing one, ENODATA, is false), lremovexattr(2).
// A file system without them fails with ENOTSUP.
std::expected<void, OsError> set_empty_xattr(const std::filesystem::path& p, const char* name);
std::expected<bool, OsError> has_xattr(const std::filesystem::path& p, const char* name);
std::expected<void, OsError> remove_xattr(const std::filesystem::path& p, const char* name);

// statvfs(2): the free and total space of the file system holding `p`.
std::expected<struct statvfs, OsError> stat_file_system(const std::filesystem::path& p);

// chmod(2) (retried on EINTR, which some file systems give), fchmod(2).
std::expected<void, OsError> change_mode(const std::filesystem::path& p, mode_t mode);
std::expected<void, OsError> change_mode_fd(int fd, mode_t mode);

// fchown(2).
std::expected<void, OsError> change_owner_fd(int fd, uid_t owner, gid_t group);

// Reads the whole file.
std::expected<std::string, OsError> read_file(const std::filesystem::path& p);

// Reads the whole file when it holds at most `limit` bytes; EFBIG when it holds more (what was
// read is dropped, and no more than `limit` + 1 bytes are ever held).
std::expected<std::string, OsError> read_file(const std::filesystem::path& p, std::size_t limit);

// Whether `text` holds a NUL byte. A system call takes a path or an argument as a C string,
// which ends at the first NUL: every call here refuses such a path with EINVAL rather than
// acting on a cut one.
bool holds_nul(std::string_view text);

// The components of a '/'-separated path; empty and "." components are dropped, so "/a//./b/"
// gives {"a", "b"}.
std::vector<std::string> path_components(std::string_view path);

// lseek(2) to the end: how many bytes `fd` reads from its start, a block device's size
// included (which fstat reports as 0). The offset stays at the end.
std::expected<std::uint64_t, OsError> seek_end(int fd);

// getrandom(2) without waiting: fills `buf` from the kernel's random source. EAGAIN while the
// kernel has not gathered enough to start it (early at boot on a board with no source of its
// own), ENOSYS on a kernel without the call.
std::expected<void, OsError> random_bytes(std::span<char> buf);

// realpath(3): the absolute path of what `p` names, with every link, ".", ".." and repeated or
// trailing '/' resolved; a relative `p` starts at the working directory. ENOENT when some
// component does not exist.
std::expected<std::filesystem::path, OsError> real_path(const std::filesystem::path& p);

}  // namespace platform
