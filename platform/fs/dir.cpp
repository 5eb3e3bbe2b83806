/*
 * Wraps readdir in a move-only stream that owns its DIR and returns errors as values; list_dir
 * opens one stream and drains it into a vector.
 */
#include "platform/fs/dir.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string_view>

#include "platform/fs/fs.hpp"

namespace platform {

std::expected<DirStream, OsError> DirStream::open(UniqueFd dir) {
  DIR* d = ::fdopendir(dir.get());
  if (!d) return std::unexpected(OsError::last());
  // Released only after fdopendir succeeds, since closedir closes the descriptor from then on.
  dir.release();  // owned by the stream now
  return DirStream(d);
}

std::expected<DirStream, OsError> DirStream::open(const std::filesystem::path& dir) {
  auto fd = open_fd(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return open(std::move(*fd));
}

DirStream& DirStream::operator=(DirStream&& o) noexcept {
  if (this != &o) {
    if (dir_) ::closedir(dir_);
    dir_ = std::exchange(o.dir_, nullptr);
  }
  return *this;
}

DirStream::~DirStream() {
  if (dir_) ::closedir(dir_);
}

std::expected<std::optional<DirEntry>, OsError> DirStream::next() {
  for (;;) {
    // readdir returns null both at the end and on failure, so errno is cleared first to tell the
    // two apart.
    errno = 0;
    const dirent* e = ::readdir(dir_);
    if (!e) {
      if (errno != 0) return std::unexpected(OsError::last());
      return std::nullopt;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    return DirEntry{std::string(name), e->d_type};
  }
}

std::expected<std::vector<DirEntry>, OsError> list_dir(const std::filesystem::path& dir) {
  auto stream = DirStream::open(dir);
  if (!stream) return std::unexpected(stream.error());
  std::vector<DirEntry> out;
  for (;;) {
    auto e = stream->next();
    // One failed read discards every entry gathered so far.
    if (!e) return std::unexpected(e.error());
    if (!*e) return out;
    out.push_back(std::move(**e));
  }
}

}  // namespace platform
