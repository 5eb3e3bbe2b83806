#include "open/orv-tools/src/interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "open/orv-tools/src/subcommands.hpp"
#include "platform/fs/fs.hpp"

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
  if (auto r = platform::seek_to(fd, 0); !r) return platform::fail<OsError>(r.error());
  return {};
}

}  // namespace

Result<std::string> read_value_file(int fd) {
  std::string out;
  char chunk[4096];
  for (;;) {
    auto n = platform::read_some(fd, chunk);
    if (!n) return platform::fail<OsError>(n.error());
    if (*n == 0) return out;
    out.append(chunk, *n);
  }
}

Result<void> run_wfi(const std::string& pin) {
  auto opened = platform::open_fd(pin, O_RDONLY);
  if (!opened) return platform::fail<OsError>(opened.error());
  platform::UniqueFd fd = std::move(*opened);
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
