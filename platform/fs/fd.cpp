/*
 * Closes the owned descriptor once, reporting any close error, with EINTR taken as closed.
 */
#include "platform/fs/fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace platform {

std::expected<void, OsError> UniqueFd::close() {
  if (fd_ < 0) return {};
  if (::close(release()) != 0 && errno != EINTR) return std::unexpected(OsError::last());
  return {};
}

}  // namespace platform
