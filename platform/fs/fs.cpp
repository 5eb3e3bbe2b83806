#include "platform/fs/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {

std::expected<UniqueFd, OsError> open_fd(const std::filesystem::path& p, int flags, mode_t mode) {
  for (;;) {
    int fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(OsError::last());
  }
}

std::expected<void, OsError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::last());
    }
    if (n == 0) return std::unexpected(OsError(EIO));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, OsError> fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(OsError::last());
  }
  return {};
}

std::expected<void, OsError> fsync_path(const std::filesystem::path& p) {
  auto fd = open_fd(p, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return fsync_fd(fd->get());
}

std::expected<void, OsError> sync_path(const std::filesystem::path& p) {
  auto fd = open_fd(p, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  if (::syncfs(fd->get()) != 0) return std::unexpected(OsError::last());
  return {};
}

std::expected<void, OsError> create_dir_all(const std::filesystem::path& p, mode_t mode,
                                            std::vector<std::filesystem::path>* made) {
  auto made_one = [&]() -> std::expected<void, OsError> {
    if (made) made->push_back(p);
    return {};
  };
  if (p.empty()) return {};
  if (::mkdir(p.c_str(), mode) == 0) return made_one();
  int err = errno;
  struct stat st{};
  if (err == EEXIST) {
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(OsError(EEXIST));
  }
  if (err != ENOENT) return std::unexpected(OsError(err));
  std::filesystem::path parent = p.parent_path();
  if (parent.empty() || parent == p) return std::unexpected(OsError(err));
  if (auto r = create_dir_all(parent, mode, made); !r) return r;
  if (::mkdir(p.c_str(), mode) == 0) return made_one();
  err = errno;
  if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(OsError(err));
}

std::expected<std::string, OsError> read_file(const std::filesystem::path& p) {
  return read_file(p, std::string().max_size());
}

std::expected<std::string, OsError> read_file(const std::filesystem::path& p, std::size_t limit) {
  auto fd = open_fd(p, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  std::string out;
  char buf[16384];
  for (;;) {
    std::size_t room = limit - out.size() + 1;  // one byte more tells a file that is too long
    ssize_t n = ::read(fd->get(), buf, std::min(sizeof buf, room));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::last());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return std::unexpected(OsError(EFBIG));
  }
  return out;
}

std::expected<struct stat, OsError> stat_path(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(OsError::last());
  return st;
}

}  // namespace platform
