#include "platform/fs/replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
                                                 std::string_view contents) {
  auto fd = open_fd(target, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return failed(Step::Create, fd.error());
  if (auto w = write_all(fd->get(), contents); !w) return failed(Step::Write, w.error());
  if (auto c = close_checked(std::move(*fd)); !c) return failed(Step::Write, c.error());
  return {};
}

std::expected<void, ReplaceError> write_synced(const std::filesystem::path& temp,
                                               std::string_view contents) {
  auto fd = open_fd(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!fd) return failed(Step::Create, fd.error());
  if (auto w = write_all(fd->get(), contents); !w) return failed(Step::Write, w.error());
  if (auto s = fsync_fd(fd->get()); !s) return failed(Step::Write, s.error());
  if (auto c = close_checked(std::move(*fd)); !c) return failed(Step::Write, c.error());
  return {};
}

}  // namespace

std::expected<void, ReplaceError> replace_file(const std::filesystem::path& target,
                                               std::string_view contents) {
  // A cut name would replace another file.
  if (holds_nul(target.native())) return failed(Step::Create, OsError(EINVAL));
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return write_in_place(target, contents);
  }
  std::filesystem::path temp = target;
  temp += ".tmp";
  ::unlink(temp.c_str());  // a leftover of an interrupted run
  auto written = write_synced(temp, contents);
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) {
    written = failed(Step::Write, OsError::last());
  }
  if (!written) {
    if (written.error().step != Step::Create) ::unlink(temp.c_str());
    return written;
  }
  std::filesystem::path dir = target.parent_path();
  (void)fsync_path(dir.empty() ? "." : dir);  // not every file system syncs a directory
  return {};
}

}  // namespace platform
