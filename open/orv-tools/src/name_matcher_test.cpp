/*
 * Checks the name matcher four ways: against a table of pattern, name and expected result; against
 * git's own reading of the same patterns; for the literal that a pattern without wildcards yields,
 * including the round trip through escape_name; and for the exact error texts of patterns that
 * fail to compile.
 */
#include "open/orv-tools/src/name_matcher.hpp"

#include <gtest/gtest.h>

#include "tests/support/command.hpp"
#include "tests/support/temp_dir.hpp"

namespace orv_tools {
namespace {

struct MatchCase {
  std::string pattern;
  std::string name;
  bool matches;
};

// Each row is compiled and matched in the first test, and the git test replays the same rows, so a
// row added here is also checked against git unless its pattern contains a brace.
const MatchCase kMatchCases[] = {
    {"*.conf", "a.conf", true},
    {"*.conf", ".conf", true},
    {"*.conf", "a.confx", false},
    {"*", ".hidden", true},
    {"?", "a", true},
    {"?", "ab", false},
    {"?", "\xC3\xA9", true},
    {"a?c",
     "a\xFF"
     "c",
     true},
    {"[a-c]x", "bx", true},
    {"[a-c]x", "dx", false},
    {"[!a-c]x", "dx", true},
    {"[!a-c]x", "ax", false},
    {"[^a]", "b", true},
    {"[]]", "]", true},
    {"[a-]", "-", true},
    {"[{]", "{", true},
    {"{a,b}c", "bc", true},
    {"{a,b}c", "cc", false},
    {"{,x}y", "y", true},
    {"{*.c,*.h}", "m.h", true},
    {"a,b", "a,b", true},
    {"a**b", "axxb", true},
    {"**", "anything", true},
    {"\\*", "*", true},
    {"\\*", "a", false},
    {"Case", "case", false},
    {"#notes", "#notes", false},
    {"\\#notes", "#notes", true},
    {"!keep", "keep", false},
    {"!keep", "!keep", false},
    {"\\!keep", "!keep", true},
    {"!*", "anything", false},
    {"!*", "!x", false},
    {"a  ", "a", true},
    {"a\\ ", "a ", true},
    {"a\\ ", "a", false},
    {" \t", " ", false},
    {"a\r", "a", true},
    {"a[\t]", "a\t", true},
    {"x*y*z", "xyzyz", true},
    {"x*y*z", "xyzy", false},
};

TEST(NameMatcherTest, MatchesNamesByTheListRules) {
  for (const auto& c : kMatchCases) {
    auto m = NameMatcher::compile(c.pattern);
    // A row whose pattern fails to compile stops the test here with the matcher's message, since a
    // failed compile leaves no matcher to ask.
    ASSERT_TRUE(m) << c.pattern << ": " << m.error().message();
    EXPECT_EQ(m->matches(c.name), c.matches)
        << "pattern '" << c.pattern << "' name '" << c.name << "'";
  }
}

// git reads the same pattern language (less the braces): each pattern without braces, as the
// only line of an ignore file, selects the same names for `git check-ignore --no-index` as the
// matcher does.
TEST(NameMatcherTest, AgreesWithGitOnEveryPatternWithoutBraces) {
  if (!test_support::have_tool("git")) GTEST_SKIP() << "needs git (not installed)";
  test_support::TempDir d;
  ASSERT_EQ(test_support::run_command({"git", "init", "-q", d.path().string()}).status, 0);
  int compared = 0;
  for (const auto& c : kMatchCases) {
    // "[{]" is skipped as well, because any brace character in the text counts, not only a group.
    if (c.pattern.find_first_of("{}") != std::string::npos) continue;
    // git's '?' is one byte, ours one character: a two-byte character is where they differ.
    if (c.pattern == "?" && c.name == "\xC3\xA9") continue;
    test_support::write_file(d / ".gitignore", c.pattern + "\n");
    auto git = test_support::run_command(
        {"git", "-C", d.path().string(), "check-ignore", "--no-index", "-q", "--", c.name});
    // check-ignore exits 0 when the name is ignored and 1 when it is not; any other status is a
    // failure of git itself, not an answer.
    ASSERT_TRUE(git.status == 0 || git.status == 1) << "git check-ignore failed: " << c.pattern;
    auto m = NameMatcher::compile(c.pattern);
    ASSERT_TRUE(m) << c.pattern;
    EXPECT_EQ(m->matches(c.name), git.status == 0)
        << "git disagrees: pattern '" << c.pattern << "' name '" << c.name << "'";
    ++compared;
  }
  // Of the 41 rows, 5 contain a brace and one is the two-byte '?' row, so 35 are compared; the
  // bound catches a filter that skips too much.
  EXPECT_GT(compared, 30);
}

// A line this program writes names one entry: it is looked up by that name's text, and only a
// pattern with a wildcard needs the matcher.
TEST(NameMatcherTest, APatternWithoutWildcardsGivesTheOneNameItMatches) {
  // "#notes" and "!keep" have no wildcard yet no literal: the match table shows that neither
  // matches its own text.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"libfoo.so.1", "libfoo.so.1"},
      {"a\\[1\\]", "a[1]"},
      {"\\#notes", "#notes"},
      {"\\!keep", "!keep"},
      {"a\\ ", "a "},
      {"a  ", "a"},
      {"a[\t]", "a\t"},
      {"caf\xC3\xA9\\*", "caf\xC3\xA9*"},
      {"\\{a,b\\}", "{a,b}"},
      {"*.conf", std::nullopt},
      {"a?", std::nullopt},
      {"[ab]", std::nullopt},
      {"[!a]", std::nullopt},
      {"{a}", std::nullopt},
      {"*", std::nullopt},
      {"#notes", std::nullopt},
      {"!keep", std::nullopt},
  };
  for (const auto& [pattern, literal] : cases) {
    auto m = NameMatcher::compile(pattern);
    ASSERT_TRUE(m) << pattern;
    EXPECT_EQ(m->literal(), literal) << pattern;
  }
  // Each name, escaped and compiled again, must come back as the literal, including a trailing
  // space or tab, the matcher's own special characters and a multi-byte character.
  for (std::string name : {"a[1]", "#x", "!x", "x ", "x\t", "{a,b}*?\\", "caf\xC3\xA9"}) {
    auto m = NameMatcher::compile(escape_name(name));
    ASSERT_TRUE(m) << name;
    EXPECT_EQ(m->literal(), name);
  }
}

TEST(NameMatcherTest, RejectsPatternsWithTheMatchersTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"a[",
       "error parsing glob 'a[': error parsing glob '**/a[': unclosed character class; "
       "missing ']'"},
      {"a[  ",
       "error parsing glob 'a[': error parsing glob '**/a[': unclosed character class; "
       "missing ']'"},
      {"[z-a]",
       "error parsing glob '[z-a]': error parsing glob '**/[z-a]': invalid character "
       "range"},
      {"a}",
       "error parsing glob 'a}': error parsing glob '**/a}': unopened alternate group; "
       "missing '{' (maybe escape '}' with '[}]'?)"},
      {"{a",
       "error parsing glob '{a': error parsing glob '**/{a': unclosed alternate group; "
       "missing '}' (maybe escape '{' with '[{]'?)"},
      {"{a,{b}}",
       "error parsing glob '{a,{b}}': error parsing glob '**/{a,{b}}': nested "
       "alternate groups are not allowed"},
      {"a\\", "error parsing glob 'a\\': error parsing glob '**/a\\': dangling '\\'"},
  };
  for (const auto& [pattern, message] : cases) {
    auto m = NameMatcher::compile(pattern);
    ASSERT_FALSE(m) << pattern;
    EXPECT_EQ(m.error().message(), message);
  }
  // The debug form names the variant Glob and quotes both of its fields.
  EXPECT_EQ(NameMatcher::compile("[z-a]").error().debug(),
            "Glob { pattern: \"[z-a]\", description: \"error parsing glob '**/[z-a]': invalid "
            "character range\" }");
}

}  // namespace
}  // namespace orv_tools
