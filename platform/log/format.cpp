/*
 * Renders records as lines of text. now reads the wall clock. stamp breaks a time point into UTC
 * fields with gmtime_r and falls back to "<unknown time>" when there is no time or it cannot be
 * broken down. The three format functions each build their own prefix and then share
 * append_message_and_fields, which writes the message, the fields and the final newline. Only
 * format_bracketed indents continuation lines and can add colour codes.
 */
#include "platform/log/format.hpp"

#include <ctime>

#include "platform/core/text.hpp"

namespace platform::log {

namespace {

constexpr const char* kUnknownTime = "<unknown time>";

// floor, not truncation, so a time before the epoch still gives a non-negative fraction: -0.5 s
// becomes -1 s and 500000 microseconds.
std::optional<std::tm> utc_fields(const TimePoint& t, long& micros) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  micros = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count());
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // gmtime_r fails when the seconds do not fit a year that tm can hold; the caller then prints the
  // unknown marker.
  if (gmtime_r(&tt, &tm) == nullptr) return std::nullopt;
  return tm;
}

std::string stamp(const std::optional<TimePoint>& t, bool with_micros) {
  if (!t) return kUnknownTime;
  long micros = 0;
  auto tm = utc_fields(*t, micros);
  if (!tm) return kUnknownTime;
  // tm_year counts from 1900 and tm_mon from 0, hence the additions.
  std::string out = platform::strprintf("%04d-%02d-%02dT%02d:%02d:%02d", tm->tm_year + 1900,
                                        tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min,
                                        tm->tm_sec);
  if (with_micros) out += platform::strprintf(".%06ld", micros);
  out.push_back('Z');
  return out;
}

void append_message_and_fields(std::string& out, const Record& r, std::string_view indent) {
  // Grown once: a message may be long.
  std::size_t size = out.size() + r.message.size() + 1;
  for (char c : r.message)
    if (c == '\n') size += indent.size();
  for (const Field& f : r.fields) size += 2 + f.name.size() + f.value.size();
  out.reserve(size);
  for (char c : r.message) {
    out.push_back(c);
    // With a four-blank indent, "first\nsecond" becomes "first\n    second".
    if (c == '\n') out.append(indent);
  }
  for (const Field& f : r.fields) {
    out.push_back(' ');
    out += f.name;
    out.push_back('=');
    out += f.value;
  }
  out.push_back('\n');
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[36m";
    case Level::Off: return "";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

constexpr const char* kDim = "\x1b[2m";
constexpr const char* kReset = "\x1b[0m";

}  // namespace

std::optional<TimePoint> now() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return std::nullopt;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

std::string utc_seconds(const std::optional<TimePoint>& t) { return stamp(t, false); }
std::string utc_micros(const std::optional<TimePoint>& t) { return stamp(t, true); }

std::string format_bracketed(const Record& r, const std::optional<TimePoint>& t, bool colours) {
  std::string level(level_name(r.level));
  // Pads on the right to five columns, so "INFO" becomes "INFO " and targets line up; no name is
  // longer than five, so nothing is cut.
  level.resize(5, ' ');
  std::string out;
  if (colours) {
    // The brackets are dimmed and the level is coloured, with a reset after each so the target and
    // message stay plain.
    out += std::string(kDim) + "[" + kReset + utc_seconds(t) + " " + level_colour(r.level) +
           level + kReset + " " + std::string(r.target) + kDim + "]" + kReset + " ";
  } else {
    out += "[" + utc_seconds(t) + " " + level + " " + std::string(r.target) + "] ";
  }
  append_message_and_fields(out, r, "    ");
  return out;
}

std::string format_full(const Record& r, const std::optional<TimePoint>& t) {
  std::string level(level_name(r.level));
  // Pads on the left, so "INFO" becomes " INFO". The min keeps the count from wrapping below zero.
  level.insert(0, 5 - std::min<std::size_t>(5, level.size()), ' ');
  std::string out = utc_micros(t) + " " + level + " " + std::string(r.target) + ": ";
  append_message_and_fields(out, r, "");
  return out;
}

std::string format_plain(const Record& r) {
  std::string out;
  append_message_and_fields(out, r, "");
  return out;
}

}  // namespace platform::log
