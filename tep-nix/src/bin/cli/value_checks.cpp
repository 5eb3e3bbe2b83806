/*
 * Validates option values for the command line. Firmware versions are screened for '/' and white
 * space. Counts and priorities go through one digit-only unsigned parser and then their range
 * checks. URL options reuse the server registry's URL check under the option's own name. Each
 * failure is returned as the message text of a usage error.
 */
#include "tep-nix/src/bin/cli/value_checks.hpp"

#include <limits>

#include "platform/core/text.hpp"
#include "tep-nix/src/servers_config/servers_config.hpp"

namespace tep_nix::cli {

namespace {

// Unicode White_Space, as UTF-8 sequences of two or three bytes.
constexpr std::string_view kWideWhiteSpace[] = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
    "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
    "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
    "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};

bool has_white_space(std::string_view text) {
  for (char c : text) {
    // ASCII white space: space, plus tab, line feed, vertical tab, form feed and carriage return,
    // which fill '\t' to '\r'.
    if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  }
  for (std::string_view ws : kWideWhiteSpace) {
    // A plain byte search for each multi-byte sequence anywhere in the text.
    if (text.find(ws) != std::string_view::npos) return true;
  }
  return false;
}

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text) {
  // One leading '+' is accepted. "+" alone then fails as an empty string.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::unexpected("cannot parse an integer from an empty string");
  // Any sign left after the first '+', such as '-', is refused here as an invalid digit.
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
  }
  auto n = platform::parse_decimal_u64(text);
  // With every byte a digit, parse_decimal_u64 can fail only on overflow, hence this message.
  if (!n) return std::unexpected("number too large to fit in target type");
  return *n;
}

std::expected<std::string, std::string> url_arg(std::string_view name, std::string_view text) {
  if (auto ok = validate_source_url(name, text); !ok) return std::unexpected(ok.error());
  return std::string(text);
}

}  // namespace

std::expected<std::string, std::string> parse_firmware_version_arg(std::string_view text) {
  if (text.empty() || text.find('/') != std::string_view::npos || has_white_space(text)) {
    return std::unexpected("invalid ORV version '" + std::string(text) + "'");
  }
  return std::string(text);
}

std::expected<std::uint32_t, std::string> parse_count_arg(std::string_view text) {
  auto n = parse_unsigned(text);
  if (!n) return std::unexpected(n.error());
  // "4294967296" fits in 64 bits, so it gets past parse_unsigned and is refused here.
  if (*n > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(*n);
}

std::expected<std::uint32_t, std::string> parse_priority_arg(std::string_view text) {
  bool negative = text.starts_with('-');
  std::string_view digits = negative ? text.substr(1) : text;
  // A '+' is stripped only when there is no '-'. "-+5" keeps its '+' and is refused below.
  if (!negative && digits.starts_with('+')) digits.remove_prefix(1);
  // A second sign is refused here. Otherwise parse_unsigned would strip a second '+' and accept
  // "++5".
  if (digits.starts_with('+') || digits.starts_with('-'))
    return std::unexpected("invalid digit found in string");
  auto magnitude = parse_unsigned(digits);
  if (!magnitude) return std::unexpected(magnitude.error());
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Mirrors the signed 64-bit range: a negative magnitude may reach 2^63. "-9223372036854775809"
  // has magnitude 2^63+1 and gets "too small"; "9223372036854775808" gets "too large".
  if (*magnitude > kMax + (negative ? 1 : 0)) {
    return std::unexpected(negative ? "number too small to fit in target type"
                                    : "number too large to fit in target type");
  }
  // Inside the signed range, only 0 to 4294967295 is kept. "-0" passes as 0, while "-1" and
  // "4294967296" both get the "is not in" message quoting the text.
  if (negative ? *magnitude != 0 : *magnitude > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(std::string(text) + " is not in 0..=4294967295");
  }
  return static_cast<std::uint32_t>(*magnitude);
}

std::expected<std::string, std::string> parse_feed_url_arg(std::string_view text) {
  // The option name goes to validate_source_url, so its messages name the option the user typed.
  return url_arg("--feed-url", text);
}
std::expected<std::string, std::string> parse_index_url_arg(std::string_view text) {
  return url_arg("--index-url", text);
}
std::expected<std::string, std::string> parse_factory_base_url_arg(std::string_view text) {
  return url_arg("--factory-base-url", text);
}

}  // namespace tep_nix::cli
