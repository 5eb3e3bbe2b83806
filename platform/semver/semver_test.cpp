/*
 * Tests the strict and lenient version parsers, the two version orderings, and requirement parsing
 * and matching. Each table row is checked on its own and tagged with its text. The helper v turns
 * version text into a Version for the ordering and matching tests.
 */
#include <gtest/gtest.h>

#include "platform/semver/requirement.hpp"
#include "platform/semver/version.hpp"

namespace platform::semver {
namespace {

// Text that fails to parse is reported as a failure, but a default Version is still returned so
// the caller can carry on.
Version v(std::string_view text) {
  auto parsed = parse_version(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Version{});
}

TEST(ParseVersion, StrictSyntax) {
  // The largest accepted major is the uint64 maximum, 18446744073709551615; one more must not
  // read. Leading zeros are refused in core parts and numeric pre-release identifiers but kept in
  // build metadata ("build.007").
  struct Row {
    const char* text;
    bool ok;
  } rows[] = {
      {"1.2.3", true},
      {"0.0.0", true},
      {"1.2.3-rc.1", true},
      {"1.2.3-0.a-b", true},
      {"1.2.3+build.007", true},
      {"1.2.3-rc+b", true},
      {"18446744073709551615.0.0", true},
      {"1.2", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"1.2.3-01", false},
      {"1.2.3-", false},
      {"1.2.3+", false},
      {"1.2.3-a..b", false},
      {"1.2.3-a_b", false},
      {" 1.2.3", false},
      {"1.2.3 ", false},
      {"v1.2.3", false},
      {"1.2.3.4", false},
      {"18446744073709551616.0.0", false},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_version(r.text).has_value(), r.ok) << r.text;
  // '+' is split off before '-', so the pre-release and the build land in separate lists.
  Version x = v("1.2.3-rc.1+b.7");
  EXPECT_EQ(x.major, 1u);
  EXPECT_EQ(x.patch, 3u);
  EXPECT_EQ(x.pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(x.build, (std::vector<std::string>{"b", "7"}));
}

TEST(ParsePackageVersion, LenientForms) {
  struct Row {
    const char* text;
    const char* rendered;  // nullptr: none
  } rows[] = {
      {"1", "1.0.0"},       {"1.2", "1.2.0"},   {"1.2-rc.1", "1.2.0-rc.1"},
      {"2+b7", "2.0.0+b7"}, {"1.2.3", "1.2.3"}, {"1.2.3-rc+b", "1.2.3-rc+b"},
      {"1.2.3.4", nullptr}, {"1..2", nullptr},  {"01.2", nullptr},
      {"latest", nullptr},  {"", nullptr},      {"-1", nullptr},
      {"+b", nullptr},      {"1.2.x", nullptr}, {"1.", nullptr},
  };
  for (const auto& r : rows) {
    auto parsed = parse_package_version(r.text);
    if (r.rendered) {
      ASSERT_TRUE(parsed) << r.text;
      EXPECT_EQ(to_string(*parsed), r.rendered) << r.text;
    } else {
      EXPECT_FALSE(parsed) << r.text;
    }
  }
}

// Each row lists versions in strictly ascending full order (precedence, then build).
TEST(VersionOrder, AscendingChains) {
  // In the build chain, "1.0.0+b10" sorts before "1.0.0+b9" because alphanumeric identifiers
  // compare character by character, and "+B" sorts before "+b10" because uppercase precedes
  // lowercase in ASCII.
  std::vector<std::vector<const char*>> chains = {
      {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
       "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"},
      {"1.9.9", "1.10.0", "2.0.0-rc.1", "2.0.0", "10.0.0"},
      // Build metadata: none lowest, numeric by value, fewer leading zeros lower,
      // numeric below alphanumeric, alphanumeric in ASCII order, shorter lower.
      {"1.0.0", "1.0.0+1", "1.0.0+01", "1.0.0+2", "1.0.0+10", "1.0.0+B", "1.0.0+b10", "1.0.0+b9",
       "1.0.0+build", "1.0.0+build.9", "1.0.0+build.10", "1.0.0+build.10.a"},
  };
  for (const auto& chain : chains) {
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
      // Both directions are checked, so an ordering that answers less for both orders of a pair
      // also fails.
      EXPECT_TRUE(compare_full(v(chain[i]), v(chain[i + 1])) < 0)
          << chain[i] << " < " << chain[i + 1];
      EXPECT_TRUE(compare_full(v(chain[i + 1]), v(chain[i])) > 0)
          << chain[i + 1] << " > " << chain[i];
    }
  }
  // Versions that differ only in build metadata are equal in precedence, while compare_full, in
  // the chains above, separates them.
  EXPECT_TRUE(compare_precedence(v("1.0.0+b1"), v("1.0.0+b2")) == 0);
  EXPECT_TRUE(compare_full(v("1.0.0+b1"), v("1.0.0+b1")) == 0);
}

TEST(Requirement, SyntaxAccepted) {
  for (const char* text : {"1", "1.2", "1.2.3", "=1.2.3", ">= 1.2, < 2", " ^1.2.3-rc.1 ", "~1", "*",
                           "x", "X", "1.*", "1.2.x", "1.x.x", "<=1.2.*", ">1 , <3"})
    EXPECT_TRUE(parse_requirement(text)) << text;
  // A bare wildcard reads but yields no comparator.
  EXPECT_TRUE(parse_requirement("*")->comparators.empty());
}

TEST(Requirement, SyntaxRefused) {
  // Refused for different reasons: a number after a wildcard ("1.*.3"), an operator on a bare
  // wildcard (">=*"), a pre-release without a patch ("1.2-rc"), comparators joined by a blank
  // instead of a comma (">=1 <2"), and an empty piece after a comma ("1,").
  for (const char* text : {"", " ", "latest", "1.2.3.4", "01.2", "1.*.3", ">=*", "1.2-rc",
                           "1.2.3+b", ">=1 <2", "1,", "=>1", "1.2.3-", "none", "v1"})
    EXPECT_FALSE(parse_requirement(text)) << text;
}

TEST(Requirement, Matching) {
  // The last row fails before the pre-release gate is reached: ">1.2" needs at least 1.3.0, and
  // 1.3.0-rc.1 is below it.
  struct Row {
    const char* req;
    const char* version;
    bool match;
  } rows[] = {
      // No operator means caret.
      {"1.4", "1.4.0", true},
      {"1.4", "1.5.0", true},
      {"1.4", "2.0.0", false},
      {"1.4", "1.3.9", false},
      {"0.2.3", "0.2.9", true},
      {"0.2.3", "0.3.0", false},
      {"^0.0.3", "0.0.3", true},
      {"^0.0.3", "0.0.4", false},
      {"^0.0", "0.0.9", true},
      {"^0.0", "0.1.0", false},
      {"^0", "0.9.9", true},
      {"^0", "1.0.0", false},
      // Exact and wildcards; build metadata never decides.
      {"=1.2.3", "1.2.3+b5", true},
      {"=1.2.3", "1.2.4", false},
      {"1.2.*", "1.2.7", true},
      {"1.2.*", "1.3.0", false},
      {"1.x", "1.9.0", true},
      {"=1.2", "1.2.5", true},
      {"*", "5.0.0", true},
      {"*", "5.0.0-rc.1", false},
      // Greater / less with partial versions.
      {">1.2.3", "1.2.4", true},
      {">1.2.3", "1.2.3+b", false},
      {">1.2", "1.2.9", false},
      {">1.2", "1.3.0", true},
      {">1", "1.9.0", false},
      {">1", "2.0.0", true},
      {">=1.2", "1.2.0", true},
      {">=1.2", "1.1.9", false},
      {"<1.2", "1.1.9", true},
      {"<1.2", "1.2.0", false},
      {"<=1.2", "1.2.9", true},
      {"<=1.2", "1.3.0", false},
      {"<2", "1.99.0", true},
      {"<2", "2.0.0", false},
      // Tilde.
      {"~1.2.3", "1.2.9", true},
      {"~1.2.3", "1.3.0", false},
      {"~1.2.3", "1.2.2", false},
      {"~1", "1.9.0", true},
      {"~1", "2.0.0", false},
      // Several comparators: all must hold.
      {">=1.2, <1.5", "1.4.9", true},
      {">=1.2, <1.5", "1.5.0", false},
      // Pre-releases only through a comparator on the same version that has one.
      {"^1.2.3", "1.2.4-rc.1", false},
      {"<2.0.0", "2.0.0-rc.1", false},
      {"^1.2.3-rc.1", "1.2.3-rc.2", true},
      {"^1.2.3-rc.1", "1.2.3", true},
      {"^1.2.3-rc.1", "1.2.4-rc.1", false},
      {"^1.2.3-rc.2", "1.2.3-rc.1", false},
      {"=1.2.3-rc.1", "1.2.3-rc.1", true},
      {">=1.0.0, <=2.0.0-rc.2", "2.0.0-rc.1", true},
      {">1.2, <=1.3.0-rc.2", "1.3.0-rc.1", false},
  };
  for (const auto& r : rows) {
    auto req = parse_requirement(r.req);
    // An unreadable requirement ends the test here, since matching needs a Requirement.
    ASSERT_TRUE(req) << r.req;
    EXPECT_EQ(matches(*req, v(r.version)), r.match) << r.req << " vs " << r.version;
  }
}

}  // namespace
}  // namespace platform::semver
