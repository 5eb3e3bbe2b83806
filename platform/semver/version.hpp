// Semantic versions (Semantic Versioning 2.0.0) with the package manager's orderings.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated identifiers, kept as written.
  std::vector<std::string> pre;
  std::vector<std::string> build;

  bool operator==(const Version&) const = default;
};

// The strict syntax: three numeric parts without leading zeros, an optional pre-release after
// '-', optional build metadata after '+', nothing before or after.
std::optional<Version> parse_version(std::string_view text);

// The lenient reading of a published version: strict first, else a core of one or two numeric
// parts padded with ".0" ("1.2-rc.1" reads as 1.2.0-rc.1). None for anything else.
std::optional<Version> parse_package_version(std::string_view text);

// "M.m.p", then "-" and the pre-release, then "+" and the build metadata.
std::string to_string(const Version& v);

// Precedence: major, minor, patch, then pre-release; build metadata ignored.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

// Build metadata alone: none lowest; numeric identifiers by value, then fewer leading zeros
// lower; numeric below alphanumeric; alphanumeric in ASCII order; shorter list lower.
std::strong_ordering compare_build(const Version& a, const Version& b);

// Precedence, then build metadata. Equal only when every part is the same text.
std::strong_ordering compare_full(const Version& a, const Version& b);

}  // namespace platform::semver
