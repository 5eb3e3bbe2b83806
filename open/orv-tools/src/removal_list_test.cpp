#include "open/orv-tools/src/removal_list.hpp"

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
    if (c.pattern.find_first_of("{}") != std::string::npos) continue;
    // git's '?' is one byte, ours one character: a two-byte character is where they differ.
    if (c.pattern == "?" && c.name == "\xC3\xA9") continue;
    test_support::write_file(d / ".gitignore", c.pattern + "\n");
    auto git = test_support::run_command(
        {"git", "-C", d.path().string(), "check-ignore", "--no-index", "-q", "--", c.name});
    ASSERT_TRUE(git.status == 0 || git.status == 1) << "git check-ignore failed: " << c.pattern;
    auto m = NameMatcher::compile(c.pattern);
    ASSERT_TRUE(m) << c.pattern;
    EXPECT_EQ(m->matches(c.name), git.status == 0)
        << "git disagrees: pattern '" << c.pattern << "' name '" << c.name << "'";
    ++compared;
  }
  EXPECT_GT(compared, 30);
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
}

TEST(RemovalLineTest, SplitsDirectoryPartAndPattern) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"etc//a/", "etc", "a"}, {"./etc/./x", "etc", "x"},   {"a", "", "a"},
      {"a/.", "", "a"},        {"d[x]/*.c", "d[x]", "*.c"}, {"a/ ", "a", " "},
  };
  for (const auto& [text, dir, pattern] : cases) {
    auto line = parse_removal_line(text, 1);
    ASSERT_TRUE(line && *line) << text;
    EXPECT_EQ((*line)->dir, dir) << text;
    EXPECT_EQ((*line)->pattern, pattern) << text;
  }
  auto empty = parse_removal_line("", 1);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
}

TEST(RemovalLineTest, RefusesLinesOutsideTheDestinationNamingTheLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"/etc/a", "removal list line 3: '/etc/a' is absolute"},
      {"../a", "removal list line 3: '../a' leaves the destination"},
      {"a/../b", "removal list line 3: 'a/../b' leaves the destination"},
      {"a/..", "removal list line 3: 'a/..' leaves the destination"},
      {".", "removal list line 3: '.' names no entry"},
      {"./", "removal list line 3: './' names no entry"},
  };
  for (const auto& [text, message] : cases) {
    auto line = parse_removal_line(text, 3);
    ASSERT_FALSE(line) << text;
    EXPECT_EQ(line.error()->message(), message);
  }
}

TEST(ReadRemovalLinesTest, SplitsLinesAcrossReadBuffers) {
  test_support::TempDir dir;
  // The "\r\n" of the long line straddles the 8 KiB read boundary.
  std::string long_line(8191, 'x');
  test_support::write_file(dir / "list", long_line + "\r\nb\n\n\xC3\xA9\r\nc\r");
  auto lines = read_removal_lines(dir / "list");
  ASSERT_TRUE(lines) << lines.error()->message();
  EXPECT_EQ(*lines, (std::vector<std::string>{long_line, "b", "", "\xC3\xA9", "c\r"}));
}

TEST(ReadRemovalLinesTest, InvalidUtf8AndMissingFileAreErrors) {
  test_support::TempDir dir;
  test_support::write_file(dir / "list", "a\nb\xFF\n");
  auto bad = read_removal_lines(dir / "list");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error()->message(), "stream did not contain valid UTF-8");
  auto missing = read_removal_lines(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()->message(), "No such file or directory (os error 2)");
}

// A recorded name is written so that, read back as a line, it matches itself and nothing else.
TEST(RemovalLineForTest, RecordedNamesMatchOnlyThemselves) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      // recorded path, its line, a sibling name that must not match
      {"a[1]", "a\\[1\\]", "a1"},
      {"*", "\\*", "x"},
      {"#x", "\\#x", "x"},
      {"!x", "\\!x", "x"},
      {"f?{a,b}", "f\\?\\{a\\,b\\}", "fxa"},
      {"back\\slash", "back\\\\slash", "backslash"},
      {"trail ", "trail\\ ", "trail"},
      {"tab\t", "tab[\t]", "tab"},
      {"cr\r", "cr[\r]", "cr"},
      {" ", "\\ ", ""},
      {"d[x]/f*", "d[x]/f\\*", "fx"},
      {"usr/lib/a b", "usr/lib/a b", "a"},
  };
  for (const auto& [rel, expected_line, sibling] : cases) {
    std::string line = removal_line_for(rel);
    EXPECT_EQ(line, expected_line) << rel;
    auto parsed = parse_removal_line(line, 1);
    ASSERT_TRUE(parsed && *parsed) << line;
    std::filesystem::path p(rel);
    EXPECT_EQ((*parsed)->dir, p.parent_path()) << rel;
    auto m = NameMatcher::compile((*parsed)->pattern);
    ASSERT_TRUE(m) << line;
    EXPECT_TRUE(m->matches(p.filename().native())) << rel;
    EXPECT_FALSE(m->matches(sibling)) << rel;
  }
}

TEST(RemovalLineForTest, RefusesNamesThatCannotBeOneLine) {
  EXPECT_EQ(removal_line_refusal("a\nb"), "the name contains a line break");
  EXPECT_EQ(removal_line_refusal("dir/\xFF"), "the name is not valid UTF-8");
  EXPECT_EQ(removal_line_refusal("ok/\xC3\xA9 [1]"), std::nullopt);
}

}  // namespace
}  // namespace orv_tools
