/*
 * Tests the removal list round trip. Lines are split into directory part and pattern, refused when
 * they leave the destination, and read from files with line breaks across read buffers and
 * cut-short endings. Every recorded path's line must parse back to its own parent directory and a
 * pattern matching its own name but not a close sibling.
 */
#include "open/orv-tools/src/removal_list.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace orv_tools {
namespace {

TEST(RemovalLineTest, SplitsDirectoryPartAndPattern) {
  // Slashes and "." components collapse. Brackets in the directory part stay literal, and a lone
  // space is a valid pattern.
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
  // The empty line is kept here and is ignored only when parsed. The final "c\r" keeps its "\r"
  // because no "\n" follows.
  EXPECT_EQ(*lines, (std::vector<std::string>{long_line, "b", "", "\xC3\xA9", "c\r"}));
}

TEST(ReadRemovalLinesTest, WholeLinesOnlyLeaveOutALastLineCutShort) {
  test_support::TempDir dir;
  // Cut inside a name, or inside a character: neither is a line.
  for (const char* tail : {"us", "caf\xC3"}) {
    test_support::write_file(dir / "list", std::string("a\nb/c\n") + tail);
    auto lines = read_removal_lines(dir / "list", true);
    ASSERT_TRUE(lines) << lines.error()->message();
    EXPECT_EQ(*lines, (std::vector<std::string>{"a", "b/c"}));
  }
  // A final "\n" does not add an empty last line.
  test_support::write_file(dir / "list", "a\n");
  EXPECT_EQ(*read_removal_lines(dir / "list", true), (std::vector<std::string>{"a"}));
}

TEST(ReadRemovalLinesTest, InvalidUtf8AndMissingFileAreErrors) {
  test_support::TempDir dir;
  // One bad line fails the whole read, and the message gives no line number.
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
  // Tab and "\r" become one-character bracket classes rather than backslash escapes. A trailing
  // space is escaped so it is not trimmed. A directory part like "d[x]" is left unescaped.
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
  // For each case: the exact line text, then parsing it back, then compiling the pattern and
  // matching the real name but not the sibling.
  for (const auto& [rel, expected_line, sibling] : cases) {
    std::string line = removal_line_for(rel);
    EXPECT_EQ(line, expected_line) << rel;
    auto parsed = parse_removal_line(line, 1);
    ASSERT_TRUE(parsed && *parsed) << line;
    std::filesystem::path p(rel);
    EXPECT_EQ((*parsed)->dir, p.parent_path()) << rel;
    auto m = NameMatcher::compile((*parsed)->pattern);
    ASSERT_TRUE(m) << line;
    // native() gives the raw filename bytes, matched as the walk would see them.
    EXPECT_TRUE(m->matches(p.filename().native())) << rel;
    EXPECT_FALSE(m->matches(sibling)) << rel;
  }
}

TEST(RemovalLineForTest, RefusesNamesThatCannotBeOneLine) {
  // A line break anywhere in the path would split it into two list lines.
  EXPECT_EQ(removal_line_refusal("a\nb"), "the name contains a line break");
  EXPECT_EQ(removal_line_refusal("dir/\xFF"), "the name is not valid UTF-8");
  // Brackets and spaces are fine here: they are escaped, not refused.
  EXPECT_EQ(removal_line_refusal("ok/\xC3\xA9 [1]"), std::nullopt);
}

}  // namespace
}  // namespace orv_tools
