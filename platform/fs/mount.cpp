#include "platform/fs/mount.hpp"

#include <sys/mount.h>

#include <cerrno>

#include "platform/fs/fs.hpp"

namespace platform {

std::expected<void, OsError> bind_mount(const std::filesystem::path& source,
                                        const std::filesystem::path& target) {
  if (holds_nul(source.native()) || holds_nul(target.native()))
    return std::unexpected(OsError(EINVAL));
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return std::unexpected(OsError::last());
  }
  return {};
}

}  // namespace platform
