// Generation selectors: which generation `activate --generation` targets and which base a
// profile change starts from (`--base`). The parsers double as the command line's value checks:
// the error's message is the usage error's text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace tep_nix {

struct GenerationSelector {
  enum class Kind { Current, Latest, Number, Next };
  Kind kind = Kind::Current;
  std::uint32_t number = 0;  // 1 or more for Number, else 0

  static GenerationSelector current() { return {Kind::Current, 0}; }
  static GenerationSelector latest() { return {Kind::Latest, 0}; }
  static GenerationSelector of_number(std::uint32_t n) { return {Kind::Number, n}; }
  static GenerationSelector next() { return {Kind::Next, 0}; }
  bool operator==(const GenerationSelector&) const = default;
};

struct BaseSelector {
  enum class Kind { Current, Latest, Number };
  Kind kind = Kind::Current;
  std::uint32_t number = 0;

  static BaseSelector current() { return {Kind::Current, 0}; }
  static BaseSelector latest() { return {Kind::Latest, 0}; }
  static BaseSelector of_number(std::uint32_t n) { return {Kind::Number, n}; }
  bool operator==(const BaseSelector&) const = default;
};

// The rejected text exactly as given.
class ParseSelectorError final : public platform::VariantError {
 public:
  explicit ParseSelectorError(std::string text);
  const std::string& text() const { return field(0); }
};

class BaseSelectorParseError final : public platform::VariantError {
 public:
  explicit BaseSelectorParseError(std::string text);
  const std::string& text() const { return field(0); }
};

// Exact and case-sensitive, no trimming: "current", "latest", "next", or an optional '+' and
// decimal digits with a value from 1 to 4294967295.
std::expected<GenerationSelector, ParseSelectorError> parse_generation_selector(
    std::string_view text);
// As above without "next".
std::expected<BaseSelector, BaseSelectorParseError> parse_base_selector(std::string_view text);

}  // namespace tep_nix
