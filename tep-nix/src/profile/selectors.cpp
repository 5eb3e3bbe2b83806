#include "tep-nix/src/profile/selectors.hpp"

#include <optional>

#include "platform/core/text.hpp"

namespace tep_nix {

namespace {

// A generation number as a selector spells it: optional '+', digits, 1..4294967295.
std::optional<std::uint32_t> parse_selector_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  auto n = platform::parse_decimal_u32(text);
  if (!n || *n == 0) return std::nullopt;
  return n;
}

}  // namespace

std::string ParseSelectorError::message() const {
  return "invalid generation selector '" + text_ +
         "': expected 'current', 'latest', 'next', or a positive integer";
}

std::string ParseSelectorError::debug() const {
  return "ParseSelectorError(" + platform::debug_str(text_) + ")";
}

std::string BaseSelectorParseError::message() const {
  return "invalid base selector `" + text_ +
         "` (expected `current`, `latest`, or a positive integer)";
}

std::string BaseSelectorParseError::debug() const {
  return "BaseSelectorParseError(" + platform::debug_str(text_) + ")";
}

std::expected<GenerationSelector, ParseSelectorError> parse_generation_selector(
    std::string_view text) {
  if (text == "current") return GenerationSelector::current();
  if (text == "latest") return GenerationSelector::latest();
  if (text == "next") return GenerationSelector::next();
  if (auto n = parse_selector_number(text)) return GenerationSelector::of_number(*n);
  return std::unexpected(ParseSelectorError(std::string(text)));
}

std::expected<BaseSelector, BaseSelectorParseError> parse_base_selector(std::string_view text) {
  if (text == "current") return BaseSelector::current();
  if (text == "latest") return BaseSelector::latest();
  if (auto n = parse_selector_number(text)) return BaseSelector::of_number(*n);
  return std::unexpected(BaseSelectorParseError(std::string(text)));
}

}  // namespace tep_nix
