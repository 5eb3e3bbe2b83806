/*
 * Opens the directory as a descriptor with O_DIRECTORY and wraps it in a stream with fdopendir. It
 * collects each entry's name and d_type, and turns errno from opening, wrapping or reading into an
 * OsError.
 */
#include "tep-nix/src/profile/dir_list.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string_view>

#include "platform/fs/fs.hpp"

namespace tep_nix {

std::expected<std::vector<DirEntry>, platform::OsError> list_dir(const std::filesystem::path& dir) {
  auto fd = platform::open_fd(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  DIR* d = ::fdopendir(fd->get());
  if (!d) return std::unexpected(platform::OsError::last());
  // Once fdopendir succeeds, the stream owns the descriptor and closedir closes it; releasing it
  // keeps the wrapper from closing it a second time.
  fd->release();  // owned by the stream now
  std::vector<DirEntry> out;
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared first; err stays 0 at
    // a normal end.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      err = errno;
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    out.push_back(DirEntry{std::string(name), e->d_type});
  }
  ::closedir(d);
  if (err != 0) return std::unexpected(platform::OsError(err));
  return out;
}

}  // namespace tep_nix
