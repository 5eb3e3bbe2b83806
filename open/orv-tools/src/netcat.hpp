// netcat: all of standard input over one TCP connection, and with -N the peer's whole reply to
// standard output. One deadline bounds the whole run.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace orv_tools {

using NetcatClock = std::chrono::steady_clock;
// A point on the monotonic clock, or none (wait without limit).
using Deadline = std::optional<NetcatClock::time_point>;

// The errors of netcat that are not plain operating-system errors of the socket and the
// connection (those are `platform::OsError`, "{} (os error {})").
class NetcatError final : public platform::VariantError {
 public:
  static NetcatError lookup(std::string resolver_text);
  static NetcatError unknown_family();
  static NetcatError zero_timeout();
  static NetcatError connect_timed_out();
  static NetcatError no_error_after_hup();
  static NetcatError read_timed_out(int fd);
  static NetcatError write_timed_out(int fd);
  static NetcatError poll_err();
  static NetcatError poll_hup();
  static NetcatError write_zero();
  // A failed call of the thin system-call layer: "ECONNRESET: Connection reset by peer".
  static NetcatError sys(int code);

 private:
  using VariantError::VariantError;
};

// The timeout argument of one poll call: -1 without a deadline, 0 once it has passed, else the
// whole milliseconds left (at most INT_MAX).
int poll_timeout_ms(Deadline deadline, NetcatClock::time_point now = NetcatClock::now());

// Adds O_NONBLOCK to the descriptor's file-status flags.
platform::Result<void> set_nonblocking(int fd);

// Reads the descriptor to its end.
platform::Result<std::string> netcat_read_all(int fd, Deadline deadline);

// Writes all of `bytes`; returns their count.
platform::Result<std::size_t> netcat_write_all(int fd, Deadline deadline, std::string_view bytes);

std::string netcat_write_timeout_message(int fd);

}  // namespace orv_tools
