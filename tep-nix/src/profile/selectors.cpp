/*
 * Parses the text of generation and base selectors. Both parsers compare exact keywords first and
 * then fall back to parse_selector_number. On failure they wrap the unchanged text in an error
 * whose message is built from a constant VariantRow template with one text field.
 */
#include "tep-nix/src/profile/selectors.hpp"

#include <optional>

#include "platform/core/text.hpp"

namespace tep_nix {

namespace {

// A generation number as a selector spells it: optional '+', digits, 1..4294967295.
std::optional<std::uint32_t> parse_selector_number(std::string_view text) {
  // Only one '+' is stripped, so "++7" leaves "+7" for the decimal parser, which the tests show is
  // rejected.
  if (text.starts_with('+')) text.remove_prefix(1);
  // A lone "+" or an empty string ends here.
  if (text.empty()) return std::nullopt;
  auto n = platform::parse_decimal_u32(text);
  // Zero is refused; leading zeros such as "0007" still pass and give 7.
  if (!n || *n == 0) return std::nullopt;
  return n;
}

}  // namespace

// "{}" is filled with the rejected text. The type name and tuple shape produce the debug form,
// e.g. ParseSelectorError("nExt").
constexpr platform::VariantRow kParseSelectorRow{
    "ParseSelectorError",
    "invalid generation selector '{}': expected 'current', 'latest', 'next', or a positive "
    "integer",
    "text", platform::Shape::Tuple};
constexpr platform::VariantRow kBaseSelectorRow{
    "BaseSelectorParseError",
    "invalid base selector `{}` (expected `current`, `latest`, or a positive integer)", "text",
    platform::Shape::Tuple};

ParseSelectorError::ParseSelectorError(std::string text)
    : VariantError(kParseSelectorRow, {std::move(text)}) {}

BaseSelectorParseError::BaseSelectorParseError(std::string text)
    : VariantError(kBaseSelectorRow, {std::move(text)}) {}

std::expected<GenerationSelector, ParseSelectorError> parse_generation_selector(
    std::string_view text) {
  if (text == "current") return GenerationSelector::current();
  if (text == "latest") return GenerationSelector::latest();
  // Only the generation parser knows "next"; the base parser rejects it.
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
