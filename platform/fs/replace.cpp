#include "platform/fs/replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "platform/fs/fs.hpp"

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

// A name beside `target` that only this run writes: "<target>.tmp.<pid>.<tag>", created with
// O_EXCL, so that two runs never share one temporary file. The tag differs between attempts
// and between runs of one pid (a device may give a script's command the same pid at each boot),
// so a name that is taken, a leftover of a run that was killed, is passed over; such leftovers
// are left alone, as no run can tell whether another one still writes it.
std::expected<UniqueFd, OsError> create_own_temp(const std::filesystem::path& target,
                                                 std::filesystem::path& temp) {
  constexpr unsigned kAttempts = 64;
  const auto pid = static_cast<unsigned long>(::getpid());
  for (unsigned attempt = 1;; ++attempt) {
    const auto now =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const auto tag = static_cast<std::uint32_t>(now ^ (now >> 32)) + attempt;
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".tmp.%lu.%08x", pid, static_cast<unsigned>(tag));
    temp = target;
    temp += suffix;
    auto fd = open_fd(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd || fd.error().code() != EEXIST || attempt == kAttempts) return fd;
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
  std::filesystem::path temp;
  auto fd = create_own_temp(target, temp);
  if (!fd) return failed(Step::Create, fd.error());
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
  std::filesystem::path dir = target.parent_path();
  (void)fsync_path(dir.empty() ? "." : dir);  // not every file system syncs a directory
  return {};
}

std::expected<void, ReplaceError> replace_file(const std::filesystem::path& target,
                                               std::string_view contents) {
  return replace_file(target, [contents](int fd) { return write_all(fd, contents); });
}

}  // namespace platform
