#include "platform/core/text.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(LossyUtf8, ReplacesInvalidSequences) {
  EXPECT_EQ(lossy_utf8("abc"), "abc");
  EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence: one replacement
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(lossy_utf8("\xC3\xA9"), "\xC3\xA9");
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
}

TEST(EscapeControls, ControlCharactersBecomeEscapesAndNoByteIsLost) {
  struct Case {
    std::string in;
    bool keep_line_feeds;
    std::string out;
  };
  const Case cases[] = {
      {"plain \xc3\xa9 text\t", false, "plain \xc3\xa9 text\t"},
      {"a\x1b[2J\rb", false, "a\\u{1b}[2J\\rb"},
      {"\x01\x01\x7fz", false, "\\u{1}\\u{1}\\u{7f}z"},
      {std::string("a\nb\x00", 4), false, "a\\nb\\u{0}"},
      {"a\nb", true, "a\nb"},
      // C1 controls as UTF-8; the neighbouring U+00A0 stays
      {"\xc2\x9b\xc2\x85\xc2\xa0", true, "\\u{9b}\\u{85}\xc2\xa0"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_controls(c.in, c.keep_line_feeds), c.out) << c.in;
}

TEST(Decimal, StrictDigitsOnly) {
  EXPECT_EQ(parse_decimal_u32("4294967295"), 4294967295u);
  EXPECT_EQ(parse_decimal_u32("010"), 10u);
  for (const char* bad : {"", "4294967296", "-1", "+1", "0x10", " 1", "1 ", "1.0"})
    EXPECT_FALSE(parse_decimal_u32(bad)) << bad;
}

TEST(Trim, AsciiAndUnicodeWhiteSpace) {
  EXPECT_EQ(trim_ws("  2024.1\n"), "2024.1");
  EXPECT_EQ(trim_ws("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(trim_ws(" \t\n"), "");
}

TEST(Fmt, Placeholders) {
  EXPECT_EQ(fmt("failed to write {}: {}", {"/a", "b"}), "failed to write /a: b");
  EXPECT_EQ(truncate_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
}

}  // namespace
}  // namespace platform
