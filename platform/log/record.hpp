// Log records: a level, a target (a module path such as "orv_tools::copy"), a message and named
// fields. Shared by the loggers of both programs.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::log {

// Severity, most severe first. `Off` is only a threshold: no record carries it.
enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for the threshold).
std::string_view level_name(Level level);

// A level name in any letter case, "off" included.
std::optional<Level> parse_level(std::string_view text);

// Whether a record of `level` passes the threshold `max`.
constexpr bool passes(Level level, Level max) {
  return level != Level::Off && static_cast<int>(level) <= static_cast<int>(max);
}

struct Field {
  std::string name;
  std::string value;
};

struct Record {
  Level level = Level::Info;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

}  // namespace platform::log
