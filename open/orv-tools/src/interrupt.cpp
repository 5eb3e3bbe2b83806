#include "open/orv-tools/src/interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "open/orv-tools/src/subcommands.hpp"
#include "platform/core/text.hpp"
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

// The failure of a step on the pin's value file, which names the file.
std::unexpected<platform::ErrorPtr> fail_on(const char* step, const std::string& pin,
                                            platform::ErrorPtr cause) {
  return std::unexpected(platform::context(
      platform::fmt("Can't {} pin value file {}", {step, platform::escape_value(pin)}),
      std::move(cause)));
}

Result<void> rewind(int fd, const std::string& pin) {
  if (auto r = platform::seek_to(fd, 0); !r)
    return fail_on("rewind", pin, platform::share(r.error()));
  return {};
}

Result<void> read_pin(int fd, const std::string& pin, std::string& into) {
  auto value = read_value_file(fd);
  if (!value) return fail_on("read", pin, value.error());
  into.append(*value);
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
  if (!opened) return fail_on("open", pin, platform::share(opened.error()));
  platform::UniqueFd fd = std::move(*opened);
  std::string value;
  if (auto r = read_pin(fd.get(), pin, value); !r) return r;
  if (auto r = rewind(fd.get(), pin); !r) return r;

  // Value files always report POLLIN; only POLLPRI marks an edge. Any return is the wake-up.
  pollfd p{fd.get(), POLLPRI, 0};
  if (auto n = platform::poll_fds({&p, 1}, -1); !n)
    return fail_on("wait for an interrupt on", pin, platform::share(PollError(n.error())));

  if (auto r = rewind(fd.get(), pin); !r) return r;
  return read_pin(fd.get(), pin, value);
}

}  // namespace orv_tools
