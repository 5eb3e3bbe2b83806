// Stream sockets with errno kept as a value, as the calls of fs.hpp keep it.
#pragma once

#include <sys/socket.h>

#include <expected>

#include "platform/core/error.hpp"
#include "platform/fs/fd.hpp"

namespace platform {

// socket(2) with SOCK_CLOEXEC always added.
std::expected<UniqueFd, OsError> open_socket(int family, int type);

// One connect(2): a non-blocking socket still connecting gives EINPROGRESS.
std::expected<void, OsError> connect_socket(int fd, const sockaddr* address, socklen_t length);

// The error a socket holds (getsockopt SO_ERROR), 0 for none; reading it clears it.
std::expected<int, OsError> pending_socket_error(int fd);

// shutdown(2) of the sending side.
std::expected<void, OsError> shutdown_sending(int fd);

// What a stream socket was given to send that the peer has not acknowledged yet, sent or not
// (ioctl SIOCOUTQ). After shutdown_sending the end of data counts as one byte until the peer
// acknowledges it, so 0 then means the peer's system has received everything.
std::expected<int, OsError> unacknowledged_bytes(int fd);

}  // namespace platform
