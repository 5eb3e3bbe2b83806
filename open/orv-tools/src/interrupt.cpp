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
constexpr platform::VariantRow kPollRow{"Poll", "{1}", "source"};

class PollError final : public platform::VariantError {
 public:
  explicit PollError(const OsError& os)
      : VariantError(kPollRow, {platform::Field::raw(os.debug()), os.errno_form()}) {}
};

Result<void> rewind(int fd) {
  if (auto r = platform::seek_to(fd, 0); !r) return platform::fail(r.error());
  return {};
}

}  // namespace

Result<std::string> read_value_file(int fd) {
  std::string out;
  char chunk[4096];
  for (;;) {
    auto n = platform::read_some(fd, chunk);
    if (!n) return platform::fail(n.error());
    if (*n == 0) return out;
    out.append(chunk, *n);
  }
}

Result<void> run_wfi(const std::string& pin) {
  auto opened = platform::open_fd(pin, O_RDONLY);
  if (!opened) return platform::fail(opened.error());
  platform::UniqueFd fd = std::move(*opened);
  auto value = read_value_file(fd.get());
  if (!value) return std::unexpected(value.error());
  if (auto r = rewind(fd.get()); !r) return r;

  // Value files always report POLLIN; only POLLPRI marks an edge. Any return is the wake-up.
  pollfd p{fd.get(), POLLPRI, 0};
  if (::poll(&p, 1, -1) < 0) return platform::fail(PollError(OsError(errno)));

  if (auto r = rewind(fd.get()); !r) return r;
  auto again = read_value_file(fd.get());
  if (!again) return std::unexpected(again.error());
  value->append(*again);
  return {};
}

}  // namespace orv_tools
