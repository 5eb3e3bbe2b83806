// The entries of the Nix tools' machine-readable log: with `--log-format internal-json` every
// line on standard error is "@nix " followed by one JSON object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/value.hpp"

namespace tep_nix {

// Log levels run from 0 (errors) to 7.
inline constexpr std::uint8_t kErrorLevel = 0;
inline constexpr std::uint8_t kWarningLevel = 1;

// Activity kinds (`type` of a start entry: 0 or 100 to 112) that the realise step acts on.
inline constexpr std::uint8_t kActivityFileTransfer = 101;
inline constexpr std::uint8_t kActivitySubstitution = 108;
// Result kinds (`type` of a result entry: 100 to 108) that the realise step acts on.
inline constexpr std::uint8_t kResultProgress = 105;
inline constexpr std::uint8_t kResultExpectedTotal = 106;

using LogFields = std::vector<platform::json::Value>;

// One log entry. Optional fields that were absent or null are none.
struct Actions {
  struct Start {
    std::uint64_t id = 0;
    std::uint8_t level = 0;
    std::optional<std::uint64_t> parent;
    std::string text;
    std::uint8_t type = 0;
    std::optional<LogFields> fields;
  };
  struct Stop {
    std::uint64_t id = 0;
  };
  struct Message {
    std::uint8_t level = 0;
    std::string msg;
    std::optional<std::string> raw_msg;
    std::optional<std::string> file;
    std::optional<std::uint32_t> line;
    std::optional<std::uint32_t> column;
  };
  struct Result {
    std::optional<LogFields> fields;
    std::uint64_t id = 0;
    std::uint8_t type = 0;
  };

  std::variant<Start, Stop, Message, Result> entry;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&entry);
  }
};

// The entry of one log line, or none for anything else: text without the exact "@nix " prefix,
// malformed JSON, trailing characters, a missing or unknown "action", a repeated key of the
// entry, a missing required field, a wrong type, or a level or kind outside its range.
std::optional<Actions> parse_nix_log_line(std::string_view line);

// Value `i` of `fields` when it is a non-negative JSON integer.
std::optional<std::uint64_t> field_unsigned(const std::optional<LogFields>& fields, std::size_t i);
// Value `i` of `fields` when it is a JSON string.
const std::string* field_string(const std::optional<LogFields>& fields, std::size_t i);

}  // namespace tep_nix
