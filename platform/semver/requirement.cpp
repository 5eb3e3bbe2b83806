/*
 * Reads requirement text into a list of comparators and decides whether a version satisfies it.
 * parse_requirement splits the text on commas and hands each piece to parse_comparator. That
 * function takes an operator, a dotted core of up to three parts with trailing wildcards, and an
 * optional pre-release; a bare wildcard yields no comparator. matches checks every comparator
 * through matches_comparator, whose per-operator helpers turn partial versions into precedence
 * bounds with version_of and the next_* helpers, and then applies a separate pre-release gate.
 */
#include "platform/semver/requirement.hpp"

#include <algorithm>
#include <limits>

#include "platform/core/text.hpp"

namespace platform::semver {

namespace {

// Largest part value; the next_* helpers carry into the next part rather than add one to it.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool is_wildcard(std::string_view s) { return s == "*" || s == "x" || s == "X"; }

std::optional<std::uint64_t> parse_part(std::string_view s) {
  // Leading zeros are refused here ("01"); digits and range are left to parse_decimal_u64.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  return parse_decimal_u64(s);
}

std::optional<Op> take_operator(std::string_view& s) {
  // Two-character operators come before their one-character prefixes, so ">=1" reads as GreaterEq
  // rather than Greater followed by the unreadable "=1".
  static constexpr std::pair<std::string_view, Op> kOps[] = {
      {">=", Op::GreaterEq}, {"<=", Op::LessEq}, {">", Op::Greater}, {"<", Op::Less},
      {"=", Op::Exact},      {"~", Op::Tilde},   {"^", Op::Caret}};
  for (auto [text, op] : kOps) {
    if (s.starts_with(text)) {
      s.remove_prefix(text.size());
      return op;
    }
  }
  return std::nullopt;
}

// Result of reading one comparator: a comparator, or nothing for a bare wildcard.
struct ParsedComparator {
  // False means the text does not read; true with no comparator is a bare wildcard.
  bool ok = false;
  std::optional<Comparator> comparator;
};

ParsedComparator parse_comparator(std::string_view text) {
  // Blanks may sit on either side of the operator: " >= 1.2 " leaves op GreaterEq and text "1.2".
  text = trim_blanks(text);
  std::optional<Op> op = take_operator(text);
  text = trim_blanks(text);
  // Empty or blank text, or an operator alone, does not read; this refuses "" and the empty piece
  // after a trailing comma.
  if (text.empty()) return {};

  // The pre-release is split off first; only a full numeric version may carry one.
  std::string_view pre_text;
  bool has_pre = false;
  // Everything after the first '-' is the pre-release, so later dashes stay in it: "1.2.3-0.a-b"
  // splits into "1.2.3" and "0.a-b".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre_text = text.substr(dash + 1);
    text = text.substr(0, dash);
    has_pre = true;
  }
  std::vector<std::string_view> parts;
  // Splits on dots and keeps empty pieces: "1..2" gives three parts with an empty middle one,
  // which parse_part then refuses.
  for (std::size_t start = 0;;) {
    std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 3) return {};

  std::optional<std::uint64_t> numbers[3];
  // Once a wildcard is seen, every later part must be one too: "1.x.x" reads, "1.*.3" does not.
  bool open = false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (is_wildcard(parts[i])) {
      open = true;
    } else if (open) {
      return {};  // a number after a wildcard part
    } else if (!(numbers[i] = parse_part(parts[i]))) {
      return {};
    }
  }
  // numbers[0] is unset only when the first part is a wildcard, since a part that fails as a
  // number has already returned above.
  if (!numbers[0]) {
    // A bare wildcard constrains nothing; with an operator it means nothing sensible.
    if (op || has_pre) return {};
    return {true, std::nullopt};
  }

  Comparator c;
  // Without an operator, a wildcard form is Exact on its given parts ("1.2.*" is major 1, minor 2,
  // any patch) and anything else is Caret.
  c.op = op.value_or(open ? Op::Exact : Op::Caret);
  c.major = *numbers[0];
  c.minor = numbers[1];
  c.patch = numbers[2];
  if (has_pre) {
    // A pre-release needs all three numbers, which refuses "1.2-rc" and "1.2.x-rc" alike.
    if (!c.patch) return {};
    // The pre-release is checked by the strict version parser on a core of 0.0.0; build metadata
    // after it is refused.
    auto v = parse_version("0.0.0-" + std::string(pre_text));
    if (!v || !v->build.empty()) return {};
    c.pre = std::move(v->pre);
  }
  return {true, std::move(c)};
}

Version version_of(std::uint64_t major, std::uint64_t minor, std::uint64_t patch,
                   std::vector<std::string> pre = {}) {
  Version v;
  v.major = major;
  v.minor = minor;
  v.patch = patch;
  v.pre = std::move(pre);
  return v;
}

// The first version of the next minor or major series; none when the numbers run out (then
// no version reaches it).
std::optional<Version> next_minor(std::uint64_t major, std::uint64_t minor) {
  // Carries instead of overflowing: next_minor(1, kMax) is 2.0.0, and next_minor(kMax, kMax) is
  // none.
  if (minor != kMax) return version_of(major, minor + 1, 0);
  if (major != kMax) return version_of(major + 1, 0, 0);
  return std::nullopt;
}
std::optional<Version> next_major(std::uint64_t major) {
  if (major != kMax) return version_of(major + 1, 0, 0);
  return std::nullopt;
}
std::optional<Version> next_patch(std::uint64_t major, std::uint64_t minor, std::uint64_t patch) {
  if (patch != kMax) return version_of(major, minor, patch + 1);
  return next_minor(major, minor);
}

// A missing bound lies past every version: at_least is then false and below is true.
bool at_least(const Version& v, const std::optional<Version>& bound) {
  return bound && compare_precedence(v, *bound) >= 0;
}
bool below(const Version& v, const std::optional<Version>& bound) {
  return !bound || compare_precedence(v, *bound) < 0;
}

bool matches_exact(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  // The pre-release counts only when the patch is given; build metadata is never compared.
  if (c.patch && (v.patch != *c.patch || v.pre != c.pre)) return false;
  return true;
}

bool matches_greater(const Comparator& c, const Version& v) {
  // With all three parts, strictly above that exact version; with fewer, at least the start of the
  // next series, so ">1.2" needs 1.3.0 and ">1" needs 2.0.0. minor is set whenever patch is.
  if (c.patch) return compare_precedence(v, version_of(c.major, *c.minor, *c.patch, c.pre)) > 0;
  if (c.minor) return at_least(v, next_minor(c.major, *c.minor));
  return at_least(v, next_major(c.major));
}

bool matches_less(const Comparator& c, const Version& v) {
  // Missing parts count as 0, so "<1.2" means below 1.2.0 and "<2" below 2.0.0.
  return compare_precedence(
             v, version_of(c.major, c.minor.value_or(0), c.patch.value_or(0), c.pre)) < 0;
}

bool matches_tilde(const Comparator& c, const Version& v) {
  Version low = version_of(c.major, c.minor.value_or(0), c.patch.value_or(0), c.pre);
  // ~1.2.3 and ~1.2 stay within 1.2.x; ~1 stays within 1.x.x.
  auto high = c.minor ? next_minor(c.major, *c.minor) : next_major(c.major);
  return compare_precedence(v, low) >= 0 && below(v, high);
}

bool matches_caret(const Comparator& c, const Version& v) {
  Version low = version_of(c.major, c.minor.value_or(0), c.patch.value_or(0), c.pre);
  std::optional<Version> high;
  // The upper bound stops at the first nonzero given part: ^1.2 below 2.0.0, ^0.2.3 below 0.3.0,
  // ^0.0.3 below 0.0.4, and ^0 (minor absent) below 1.0.0.
  if (c.major > 0 || !c.minor) {
    high = next_major(c.major);
  } else if (*c.minor > 0) {
    high = next_minor(0, *c.minor);
  } else if (c.patch) {
    high = next_patch(0, 0, *c.patch);
  } else {
    high = version_of(0, 1, 0);  // "^0.0"
  }
  return compare_precedence(v, low) >= 0 && below(v, high);
}

bool matches_comparator(const Comparator& c, const Version& v) {
  switch (c.op) {
    case Op::Exact:
      return matches_exact(c, v);
    case Op::Greater:
      return matches_greater(c, v);
    case Op::GreaterEq:
      return matches_exact(c, v) || matches_greater(c, v);
    case Op::Less:
      return matches_less(c, v);
    case Op::LessEq:
      return matches_exact(c, v) || matches_less(c, v);
    case Op::Tilde:
      return matches_tilde(c, v);
    case Op::Caret:
      return matches_caret(c, v);
  }
  // Reached only for a value outside the enumerators.
  return false;
}

}  // namespace

std::optional<Requirement> parse_requirement(std::string_view text) {
  Requirement req;
  // Each comma-separated piece must read; an empty text or a trailing comma yields an empty piece
  // and so none.
  for (std::size_t start = 0;;) {
    std::size_t comma = text.find(',', start);
    auto parsed = parse_comparator(
        text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!parsed.ok) return std::nullopt;
    // A bare wildcard adds nothing, so "*" leaves the list empty.
    if (parsed.comparator) req.comparators.push_back(std::move(*parsed.comparator));
    if (comma == std::string_view::npos) return req;
    start = comma + 1;
  }
}

bool matches(const Requirement& req, const Version& v) {
  if (!std::all_of(req.comparators.begin(), req.comparators.end(),
                   [&](const Comparator& c) { return matches_comparator(c, v); }))
    return false;
  // A version without a pre-release passes once every comparator holds, and an empty list holds
  // for every version.
  if (v.pre.empty()) return true;
  // The pre-release gate: 1.2.3-rc.2 passes "^1.2.3-rc.1" because that comparator names 1.2.3 with
  // a pre-release, while 1.2.4-rc.1 fails it. An empty list never opens the gate, so "*" refuses
  // every pre-release. minor is set whenever patch is.
  return std::any_of(req.comparators.begin(), req.comparators.end(), [&](const Comparator& c) {
    return c.patch && !c.pre.empty() && c.major == v.major && *c.minor == v.minor &&
           *c.patch == v.patch;
  });
}

}  // namespace platform::semver
