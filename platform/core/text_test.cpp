/*
 * Table-driven checks of the text helpers, each case pairing an input with the exact bytes or
 * value expected. They cover invalid UTF-8, escaping that gives the same text when applied twice,
 * overflow and Unicode white space.
 */
#include "platform/core/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace platform {
namespace {

TEST(LossyUtf8, ReplacesInvalidSequences) {
  EXPECT_EQ(lossy_utf8("abc"), "abc");
  EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence: one replacement
  // The surrogate's second byte already falls outside the range ED allows, so each byte is
  // replaced on its own, unlike the truncated sequence above.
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
  // Only the ESC byte of ESC [2J becomes an escape; the NUL case needs its explicit length,
  // because a C string would end before it.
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

TEST(EscapeValue, EveryControlCharacterEscapedTabsAndLineFeedsTooAndOnlyOnce) {
  // Each case is also escaped twice and must give the same text; a backslash followed by t is
  // already visible and is left alone.
  const std::pair<std::string, std::string> cases[] = {
      {"/p/a\tb\nc\x1b[0m/1-link", "/p/a\\tb\\nc\\u{1b}[0m/1-link"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},  // other bytes kept as they are
      {"a\\tb", "a\\tb"},                          // an escape already shown stays as it is
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(escape_value(in), out) << in;
    EXPECT_EQ(escape_value(escape_value(in)), out) << in;
  }
}

TEST(Decimal, StrictDigitsOnly) {
  EXPECT_EQ(parse_decimal_u32("4294967295"), 4294967295u);
  EXPECT_EQ(parse_decimal_u32("010"), 10u);
  // 4294967296 is one past UINT32_MAX: the 64-bit parse succeeds and the range check then refuses
  // it.
  for (const char* bad : {"", "4294967296", "-1", "+1", "0x10", " 1", "1 ", "1.0"})
    EXPECT_FALSE(parse_decimal_u32(bad)) << bad;
}

TEST(Trim, AsciiAndUnicodeWhiteSpace) {
  EXPECT_EQ(trim_ws("  2024.1\n"), "2024.1");
  // U+00A0 in front and U+3000 behind, the two- and three-byte forms of white space.
  EXPECT_EQ(trim_ws("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(trim_ws(" \t\n"), "");
}

TEST(Fmt, Placeholders) {
  EXPECT_EQ(fmt("failed to write {}: {}", {"/a", "b"}), "failed to write /a: b");
  // The two characters h and é take three bytes.
  EXPECT_EQ(truncate_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
}

TEST(DecodeUtf8At, DecodesValidSequencesAndRefusesTheRest) {
  struct Row {
    std::string bytes;
    std::size_t at;
    std::optional<std::pair<char32_t, std::size_t>> want;
  };
  // Each invalid row fails a different check: the lead byte C0, the overlong bound, the surrogate
  // range, the U+10FFFF bound, the length, the continuation byte, a lone continuation byte, and a
  // byte that never starts a sequence.
  const Row rows[] = {
      {"a", 0, std::pair{U'a', 1}},
      {"x\xC3\xA9", 1, std::pair{U'\u00E9', 2}},
      {"\xE2\x80\xA8", 0, std::pair{U'\u2028', 3}},
      {"\xF0\x9F\x98\x80", 0, std::pair{U'\U0001F600', 4}},
      {"\xC0\xAF", 0, std::nullopt},          // overlong
      {"\xE0\x80\xAF", 0, std::nullopt},      // overlong
      {"\xED\xA0\x80", 0, std::nullopt},      // surrogate
      {"\xF4\x90\x80\x80", 0, std::nullopt},  // above U+10FFFF
      {"\xE2\x82", 0, std::nullopt},          // truncated
      {"\xC3(", 0, std::nullopt},             // not a continuation byte
      {"\x80", 0, std::nullopt},
      {"\xFF", 0, std::nullopt},
  };
  for (const Row& r : rows) {
    auto c = decode_utf8_at(r.bytes, r.at);
    ASSERT_EQ(c.has_value(), r.want.has_value()) << r.bytes;
    if (!c) continue;
    EXPECT_EQ(c->code_point, r.want->first) << r.bytes;
    EXPECT_EQ(c->length, r.want->second) << r.bytes;
  }
}

TEST(IsWhiteSpace, FollowsTheUnicodeProperty) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  // Neighbours of each accepted range, plus U+200B and U+FEFF, which are not White_Space.
  for (char32_t c : {U'\0', U'\b', U'\x0E', U'\x1F', U'a', U'\u0084', U'\u00A1', U'\u200B',
                     U'\u2027', U'\u202A', U'\u3001', U'\uFEFF'})
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
}

}  // namespace
}  // namespace platform
