/*
 * Maps levels to upper-case names and back through one table; parsing accepts names in any letter
 * case.
 */
#include "platform/log/record.hpp"

#include <array>
#include <utility>

namespace platform::log {

namespace {

constexpr std::array<std::pair<Level, std::string_view>, 6> kNames{{
    {Level::Off, "OFF"},
    {Level::Error, "ERROR"},
    {Level::Warn, "WARN"},
    {Level::Info, "INFO"},
    {Level::Debug, "DEBUG"},
    {Level::Trace, "TRACE"},
}};

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    // Only the first argument is upper-cased, because the table names already are: "Debug" matches
    // "DEBUG".
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view level_name(Level level) {
  for (const auto& [l, name] : kNames) {
    if (l == level) return name;
  }
  // Reached only for a value outside the table, which prints as OFF.
  return "OFF";
}

std::optional<Level> parse_level(std::string_view text) {
  for (const auto& [l, name] : kNames) {
    if (equal_ignoring_case(text, name)) return l;
  }
  return std::nullopt;
}

}  // namespace platform::log
