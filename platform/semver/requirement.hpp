// Version requirements such as "^1.2", ">=1.0, <2.0.0-rc.1" or "1.x".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/semver/version.hpp"

namespace platform::semver {

// A comparator with a wildcard part and no operator is `Exact` with the open parts absent.
enum class Op { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret };

// One comparator. `minor` and `patch` are absent when not given (or left open by a wildcard);
// `pre` is only ever set when all three parts are given.
struct Comparator {
  Op op = Op::Caret;
  std::uint64_t major = 0;
  std::optional<std::uint64_t> minor;
  std::optional<std::uint64_t> patch;
  std::vector<std::string> pre;
};

struct Requirement {
  // Empty for a bare wildcard: every version without a pre-release matches.
  std::vector<Comparator> comparators;
};

// Comparators separated by ','; blanks around operators and commas allowed; no operator means
// "^"; a trailing "*", "x" or "X" part leaves it and the later parts open. None when the text
// does not read.
std::optional<Requirement> parse_requirement(std::string_view text);

// Whether `v` satisfies every comparator. Bounds compare by precedence (build metadata never
// decides). A version with a pre-release matches only when some comparator names the same
// major.minor.patch and itself carries a pre-release.
bool matches(const Requirement& req, const Version& v);

}  // namespace platform::semver
