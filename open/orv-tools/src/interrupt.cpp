#include "open/orv-tools/src/interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "open/orv-tools/src/subcommands.hpp"
#include "platform/fs/fd.hpp"

namespace orv_tools {

using platform::OsError;
using platform::Result;

namespace {

// A poll failure reads in the form of the thin system-call layer ("EINTR: Interrupted ...").
class PollError final : public platform::VariantError {
 public:
  static PollError of(int code) {
    OsError os(code);
    return PollError("Poll", os.errno_form(), {{"source", os.debug()}});
  }

 private:
  using VariantError::VariantError;
};

Result<void> rewind(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return platform::fail<OsError>(errno);
  return {};
}

}  // namespace

Result<std::string> read_value_file(int fd) {
  std::string out;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return platform::fail<OsError>(errno);
    }
  }
}

Result<void> run_wfi(const std::string& pin) {
  platform::UniqueFd fd(::open(pin.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return platform::fail<OsError>(errno);
  auto value = read_value_file(fd.get());
  if (!value) return std::unexpected(value.error());
  if (auto r = rewind(fd.get()); !r) return r;

  // Value files always report POLLIN; only POLLPRI marks an edge. Any return is the wake-up.
  pollfd p{fd.get(), POLLPRI, 0};
  if (::poll(&p, 1, -1) < 0)
    return std::unexpected(std::make_shared<const PollError>(PollError::of(errno)));

  if (auto r = rewind(fd.get()); !r) return r;
  auto again = read_value_file(fd.get());
  if (!again) return std::unexpected(again.error());
  value->append(*again);
  return {};
}

}  // namespace orv_tools
