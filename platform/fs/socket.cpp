#include "platform/fs/socket.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace platform {

std::expected<UniqueFd, OsError> open_socket(int family, int type) {
  UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(OsError::last());
  return fd;
}

std::expected<void, OsError> connect_socket(int fd, const sockaddr* address, socklen_t length) {
  if (::connect(fd, address, length) != 0) return std::unexpected(OsError::last());
  return {};
}

std::expected<int, OsError> pending_socket_error(int fd) {
  int pending = 0;
  socklen_t len = sizeof pending;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) < 0)
    return std::unexpected(OsError::last());
  return pending;
}

std::expected<void, OsError> shutdown_sending(int fd) {
  if (::shutdown(fd, SHUT_WR) < 0) return std::unexpected(OsError::last());
  return {};
}

std::expected<int, OsError> unacknowledged_bytes(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) < 0) return std::unexpected(OsError::last());
  return queued;
}

}  // namespace platform
