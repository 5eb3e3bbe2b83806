// netcat: all of standard input over one TCP connection, and with -N the peer's whole reply to
// standard output. One deadline bounds the whole run.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "open/orv-tools/src/chunked_bytes.hpp"
#include "platform/core/error.hpp"

namespace orv_tools {

using NetcatClock = std::chrono::steady_clock;
// A point on the monotonic clock, or none (wait without limit).
using Deadline = std::optional<NetcatClock::time_point>;

// The errors of netcat that are not plain operating-system errors of the socket and the
// connection (those are `platform::OsError`, "{} (os error {})").
// Fields: Lookup the resolver's text, ReadTimedOut and WriteTimedOut the descriptor, Sys the
// failed call of the thin system-call layer ("ECONNRESET: Connection reset by peer", see
// `sys`), the others none.
class NetcatError final : public platform::VariantError {
 public:
  enum class Kind {
    Lookup,
    UnknownFamily,
    ZeroTimeout,
    ConnectTimedOut,
    NoErrorAfterHup,
    ReadTimedOut,
    WriteTimedOut,
    PollErr,
    PollHup,
    WriteZero,
    Sys,
  };
  NetcatError(Kind kind, std::vector<platform::Field> fields = {});
  static NetcatError sys(int code);
};

// The timeout argument of one poll call: -1 without a deadline, 0 once it has passed, else the
// whole milliseconds left (at most INT_MAX).
int poll_timeout_ms(Deadline deadline, NetcatClock::time_point now = NetcatClock::now());

// Adds O_NONBLOCK to the descriptor's file-status flags.
platform::Result<void> set_nonblocking(int fd);

// Reads the descriptor to its end, after what `buffer` already holds.
platform::Result<ChunkedBytes> netcat_read_all(int fd, Deadline deadline,
                                               ChunkedBytes buffer = {});

// Writes all of `bytes`, taking them from it as they are written (each chunk is released once
// sent); returns their count. With `arriving`, what the descriptor delivers meanwhile is read
// and appended there, so that a peer which answers as it reads is never left blocked on a full
// socket while netcat waits for it to take more.
platform::Result<std::size_t> netcat_write_all(int fd, Deadline deadline, ChunkedBytes& bytes,
                                               ChunkedBytes* arriving = nullptr);

std::string netcat_write_timeout_message(int fd);

}  // namespace orv_tools
