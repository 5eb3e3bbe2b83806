// Renderings of log records. Time stamps are UTC; a clock that cannot be read is shown as
// "<unknown time>".
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/log/record.hpp"

namespace platform::log {

using TimePoint = std::chrono::system_clock::time_point;

// The wall clock, or none when it cannot be read.
std::optional<TimePoint> now();

// "2026-12-13T17:46:30Z".
std::string utc_seconds(const std::optional<TimePoint>& t);
// "2026-12-13T17:46:30.123456Z".
std::string utc_micros(const std::optional<TimePoint>& t);

// "[2026-12-13T17:46:30Z INFO  target] message name=value\n". Each newline inside the message
// is followed by four blanks. With colours, the brackets and the level name carry escape codes.
std::string format_bracketed(const Record& r, const std::optional<TimePoint>& t, bool colours);

// "2026-12-13T17:46:30.123456Z  INFO target: message name=value\n" (level right-aligned).
std::string format_full(const Record& r, const std::optional<TimePoint>& t);

// "message name=value\n".
std::string format_plain(const Record& r);

}  // namespace platform::log
