/*
 * Parses semantic versions strictly or leniently, prints them, and orders them. parse_version cuts
 * off build metadata at the first '+', then the pre-release at the first '-', and checks a
 * three-part numeric core. parse_package_version pads a short core with ".0" and retries the
 * strict parser. compare_precedence and compare_build both rank identifier lists through
 * compare_identifier_lists and compare_identifier, and compare_full chains the two.
 */
#include "platform/semver/version.hpp"

#include <algorithm>

#include "platform/core/text.hpp"

namespace platform::semver {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric part of the core or of a pre-release: digits, no leading zero unless it is "0".
std::optional<std::uint64_t> parse_numeric(std::string_view s) {
  // Leading zeros are refused ("01", "007"); only digit strings reach parse_decimal_u64, which
  // decides the range.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  return parse_decimal_u64(s);
}

// Always returns at least one piece and keeps empty ones: "" gives one empty piece, and "a..b"
// gives "a", "", "b". Callers refuse the empty ones.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    parts.push_back(
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Identifiers of a pre-release (numeric ones without leading zeros) or of build metadata.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  for (std::string_view id : split_dots(s)) {
    // An empty identifier fails, which refuses "1.2.3-", "1.2.3+" and "a..b".
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return std::nullopt;
    // Only numeric pre-release identifiers may not have leading zeros: "-01" fails while
    // "+build.007" reads.
    if (pre_release && is_digits(id) && !parse_numeric(id)) return std::nullopt;
    out.emplace_back(id);
  }
  return out;
}

std::strong_ordering compare_numeric_text(std::string_view a, std::string_view b) {
  // Strips leading zeros, then compares by length and then digit by digit, so numbers of any
  // length compare without overflow: "010" against "9" becomes "10" against "9", greater by
  // length. An all-zero text becomes empty, since find_first_not_of returns npos and min clamps it
  // to the size.
  std::string_view ta = a.substr(std::min(a.find_first_not_of('0'), a.size()));
  std::string_view tb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
  if (ta.size() != tb.size()) return ta.size() <=> tb.size();
  if (auto c = ta.compare(tb); c != 0) return c <=> 0;
  return std::strong_ordering::equal;
}

// Numeric identifiers below alphanumeric ones; numeric by value, alphanumeric in ASCII order.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool na = is_digits(a), nb = is_digits(b);
  if (na && nb) {
    if (auto c = compare_numeric_text(a, b); c != 0) return c;
    // Same value: the one with fewer leading zeros (the shorter text) is lower.
    return a.size() <=> b.size();
  }
  // When one identifier is numeric and the other is not, the numeric one is lower, so "1" sorts
  // before "alpha".
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifier_lists(const std::vector<std::string>& a,
                                              const std::vector<std::string>& b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  // When one list is a prefix of the other, the shorter is lower: "alpha" comes before "alpha.1",
  // and no build comes before any build.
  return a.size() <=> b.size();
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  std::string_view rest = text;
  std::string_view build_text, pre_text;
  bool has_build = false, has_pre = false;
  // Build metadata is cut first, so a '-' after '+' stays in the build ("1.2.3+b-1"); the first
  // remaining '-' starts the pre-release, and later dashes stay in it.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    build_text = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    has_build = true;
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre_text = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
  }
  auto core = split_dots(rest);
  if (core.size() != 3) return std::nullopt;
  Version v;
  auto major = parse_numeric(core[0]), minor = parse_numeric(core[1]),
       patch = parse_numeric(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (has_pre) {
    auto ids = parse_identifiers(pre_text, true);
    if (!ids) return std::nullopt;
    v.pre = std::move(*ids);
  }
  if (has_build) {
    auto ids = parse_identifiers(build_text, false);
    if (!ids) return std::nullopt;
    v.build = std::move(*ids);
  }
  return v;
}

std::optional<Version> parse_package_version(std::string_view text) {
  // The strict reading comes first, so a valid full version is never rewritten.
  if (auto v = parse_version(text)) return v;
  // The core ends at the first '-' or '+', and the suffix keeps that character.
  std::size_t cut = text.find_first_of("-+");
  std::string_view core = text.substr(0, cut);
  std::string_view suffix = cut == std::string_view::npos ? std::string_view() : text.substr(cut);
  if (core.empty()) return std::nullopt;
  auto parts = split_dots(core);
  // A three-part core that failed the strict reading stays failed, as does "1.2.x"; padding only
  // applies to one or two parts.
  if (parts.size() >= 3) return std::nullopt;
  std::string padded(core);
  // Trace: "2+b7" has core "2" and suffix "+b7" and pads to "2.0.0+b7". The parts are validated
  // only by the final strict parse.
  for (std::size_t i = parts.size(); i < 3; ++i) padded += ".0";
  padded += suffix;
  return parse_version(padded);
}

std::string to_string(const Version& v) {
  std::string out =
      std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  auto join = [&](char lead, const std::vector<std::string>& ids) {
    // Empty lists add nothing, so no dangling '-' or '+' appears.
    if (ids.empty()) return;
    out += lead;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i) out += '.';
      out += ids[i];
    }
  };
  join('-', v.pre);
  join('+', v.build);
  return out;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version with a pre-release is below the same version without one.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  // Equal pre-release lists give equal precedence, whatever the build metadata.
  return compare_identifier_lists(a.pre, b.pre);
}

std::strong_ordering compare_build(const Version& a, const Version& b) {
  return compare_identifier_lists(a.build, b.build);
}

std::strong_ordering compare_full(const Version& a, const Version& b) {
  if (auto c = compare_precedence(a, b); c != 0) return c;
  return compare_build(a, b);
}

}  // namespace platform::semver
