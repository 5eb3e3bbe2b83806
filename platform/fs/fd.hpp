// Move-only owner of a file descriptor; the descriptor is closed in exactly one place.
#pragma once

#include <unistd.h>

#include <expected>
#include <utility>

#include "platform/core/error.hpp"

namespace platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (errors ignored) and takes `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the error (a late write error shows here); the destructor and
  // `reset` are the only places that ignore one. EINTR counts as closed: the descriptor is gone
  // by then on Linux, and a second close could hit one opened meanwhile.
  std::expected<void, OsError> close();

 private:
  int fd_ = -1;
};

}  // namespace platform
