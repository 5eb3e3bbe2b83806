/*
 * Checks that the record stream reads `Box` documents exactly as the tree reader does. `Box` and
 * `Part` have tree readers (`read_value`) built on `read_record`, and `record_stream(Box&)`
 * declares the streamed form, in which `parts` is read element by element. The tree reader
 * (`parse_as`), the whole-text stream (`read_streamed`) and the piece-fed `DocumentReader` are run
 * over the same texts. Each result is turned into one comparable string by `outcome`. The tests
 * also cover piece boundaries inside tokens, and feeding after a syntax error.
 */
#include "platform/json/record_stream.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/json.hpp"

namespace sample {

using platform::json::field;
using platform::json::Status;
using platform::json::Value;

struct Part {
  std::string name;
  std::optional<std::uint32_t> size;
  friend bool operator==(const Part&, const Part&) = default;
};

// With `DuplicateKeys::Any`, a repeated key is an error even for an undeclared key: a second
// `name` inside `parts` fails, as a second `x` fails in `Box`.
Status read_value(const Value& v, Part& out) {
  return platform::json::read_record(v, "Part", {field("name", out.name), field("size", out.size)},
                                     platform::json::DuplicateKeys::Any);
}

struct Box {
  std::uint32_t version = 0;
  std::vector<Part> parts;
  std::optional<std::string> note;
  friend bool operator==(const Box&, const Box&) = default;
};

// The tree reader of the same record: the reference the stream must agree with.
Status read_value(const Value& v, Box& out) {
  // `parts` is read whole here, through `Part`'s `read_value`; the stream must reach the same
  // record or error by appending one element at a time.
  return platform::json::read_record(
      v, "Box", {field("version", out.version), field("parts", out.parts), field("note", out.note)},
      platform::json::DuplicateKeys::Any);
}

// Found by argument-dependent lookup from `DocumentReader<Box>` and `read_streamed<Box>`. Only
// `parts` uses `items`; the other fields are read whole.
platform::json::RecordStream record_stream(Box& out) {
  using platform::json::whole;
  return platform::json::RecordStream(
      "Box",
      {whole(field("version", out.version)), platform::json::items("parts", out.parts),
       whole(field("note", out.note))},
      platform::json::DuplicateKeys::Any);
}

}  // namespace sample

namespace platform::json {
namespace {

using sample::Box;

// An error is reduced to its message, so error cases compare exactly. A success is summarised: a
// part without `size` shows only its name, and an absent `note` shows `-`.
std::string outcome(const std::expected<Box, JsonError>& r) {
  if (!r) return r.error().message();
  std::string s = "version " + std::to_string(r->version) + ", parts";
  for (const auto& p : r->parts)
    s += " " + p.name + (p.size ? "=" + std::to_string(*p.size) : std::string());
  return s + ", note " + r->note.value_or("-");
}

// The document handed over in pieces of `size` bytes.
std::expected<Box, JsonError> fed_in_pieces(std::string_view text, std::size_t size) {
  DocumentReader<Box> reader;
  // Feeding stops at the first false, as a caller would. `finish` still reports the syntax error
  // that made the stream refuse.
  for (std::size_t at = 0; at < text.size(); at += size)
    if (!reader.feed(text.substr(at, size))) break;
  return reader.finish();
}

// For example, `nested(2)` is `[[]]`: depth arrays, each one inside the last.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Every document read three ways (parsed whole into a tree and then read, streamed whole,
// streamed byte by byte) gives the same record or the same error; the expected outcome is
// written out as well.
TEST(RecordStream, AgreesWithTheTreeReaderOnEveryRule) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Each column is where the error was found. The duplicate `version` is reported at 37, the
  // closing quote of the second key. The missing `parts` is reported at 27, the record's closing
  // brace. In the array form, a wrong length wins over a bad element: `[-1, [], null, 4]` reports
  // the length, not the `-1`.
  const Case cases[] = {
      {R"({"version": 1, "parts": [{"name": "a", "size": 2}, ["b"]], "note": "n"})",
       "version 1, parts a=2 b, note n"},
      {R"([7, [{"name": "a"}]])", "version 7, parts a, note -"},
      {R"({"parts": [], "x": {"deep": [1, {"y": 2}]}, "version": 0, "note": null})",
       "version 0, parts, note -"},
      // Record rules.
      {R"({"version": 1, "parts": [], "version": 2})",
       "duplicate field `version` at line 1 column 37"},
      {R"({"x": 1, "version": 1, "parts": [], "x": 2})", "duplicate field `x` at line 1 column 39"},
      {R"({"version": 1, "note": "n"})", "missing field `parts` at line 1 column 27"},
      {R"({"version": -1, "parts": []})",
       "invalid value: integer `-1`, expected u32 at line 1 column 14"},
      {R"({"version": 4294967296, "parts": []})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
      {R"({"version": 1.5, "parts": []})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 15"},
      {R"({"version": 1, "parts": {"name": "a"}})",
       "invalid type: map, expected a sequence at line 1 column 37"},
      {R"({"version": 1, "parts": "none"})",
       "invalid type: string \"none\", expected a sequence at line 1 column 30"},
      {R"({"version": 1, "parts": [{"name": "a"}, {"name": "b", "name": "c"}]})",
       "duplicate field `name` at line 1 column 60"},
      {R"({"version": 1, "parts": [{"name": "a"}, {"size": 1}]})",
       "missing field `name` at line 1 column 51"},
      {"[1, [], null, 4]",
       "invalid length 4, expected struct Box with 3 elements at line 1 column 16"},
      {"[-1, [], null, 4]",
       "invalid length 4, expected struct Box with 3 elements at line 1 column 17"},
      {"[1]", "invalid length 1, expected struct Box with 3 elements at line 1 column 3"},
      {"[\"v\"]", "invalid type: string \"v\", expected u32 at line 1 column 4"},
      {"3", "invalid type: integer `3`, expected struct Box at line 1 column 1"},
      {"null", "invalid type: null, expected struct Box at line 1 column 4"},
      // The first record error stays, but a syntax error anywhere wins over it.
      {R"({"version": "1", "parts": [], "note": 5})",
       "invalid type: string \"1\", expected u32 at line 1 column 15"},
      {R"({"version": "1", "parts": [1 2]})",
       "syntax error while parsing array - unexpected number literal; expected ']' at line 1 "
       "column 31"},
      {"{\"version\": 1, \"parts\": []} x", "trailing characters at line 1 column 29"},
      {"{\"version\": 1, \"parts\": [{\"name\": \"a",
       "EOF while parsing a string at line 1 column 36"},
      {"{\"version\": 1, \"parts\": [{\"name\": \"a\"",
       "EOF while parsing an object at line 1 column 37"},
      {"{\"version\": 1, \"parts\": [", "EOF while parsing a list at line 1 column 25"},
      {"{\"version\": 12", "EOF while parsing an object at line 1 column 14"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"version\": 1, \"parts\": [], \"x\": " + nested(127) + "}", "version 1, parts, note -"},
      {"{\"version\": 1, \"parts\": [], \"x\": " + nested(128) + "}",
       "recursion limit exceeded at line 1 column 161"},
      {"{\"version\": 1, \"parts\": [" + nested(127) + "]}",
       "recursion limit exceeded at line 1 column 152"},
  };
  // Feeding pieces of 1 byte makes the stream refill between any two bytes of every token.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(parse_as<Box>(c.text)), c.expected);
    EXPECT_EQ(outcome(read_streamed<Box>(c.text)), c.expected);
    EXPECT_EQ(outcome(fed_in_pieces(c.text, 1)), c.expected);
  }
}

// A piece boundary may fall anywhere, inside a string, a number, a literal or an escape.
TEST(RecordStream, PieceBoundariesFallingInsideTokensChangeNothing) {
  // The text holds escapes, a number at the top of the u32 range, and a line break. It also has an
  // unknown field `extra` that is skipped.
  const std::string text =
      "{\"version\": 4294967295,\n \"parts\": [{\"name\": \"\\u00e9\\\"q\", \"size\": 12345},"
      " [\"b\", null]], \"note\": \"true\", \"extra\": [false, 1e5]}";
  ASSERT_EQ(outcome(parse_as<Box>(text)),
            "version 4294967295, parts \xC3\xA9\"q=12345 b, note true");
  // Every piece size, up to one piece holding the whole text, must give the same record.
  for (std::size_t size = 1; size <= text.size(); ++size) {
    SCOPED_TRACE(size);
    EXPECT_EQ(outcome(fed_in_pieces(text, size)),
              "version 4294967295, parts \xC3\xA9\"q=12345 b, note true");
  }
  // Each cut-off prefix is an unfinished document. Its EOF error and position must match the tree
  // reader's error for that same prefix.
  for (std::size_t cut = 0; cut < text.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(outcome(fed_in_pieces(text.substr(0, cut), 7)),
              outcome(parse_as<Box>(text.substr(0, cut))));
  }
}

// After a syntax error the reader stops taking pieces (noticed at a later hand-over to the
// parser); a record error does not stop it, since a later syntax error would still win.
TEST(RecordStream, StopsTakingPiecesOnlyAfterASyntaxError) {
  // 300 KiB of spaces is larger than the small pieces that are gathered, so each feed reaches the
  // parser.
  const std::string blanks(300 * 1024, ' ');
  DocumentReader<Box> bad_syntax;
  EXPECT_TRUE(bad_syntax.feed("{\"version\": 1, ]"));
  // One gathered piece may still be taken while the parser has not yet reached the error.
  bool taking = true;
  // The parser reaches the `]` only after it has pulled more input. At most three feeds are
  // allowed for `feed` to start returning false.
  for (int i = 0; i < 3 && taking; ++i) taking = bad_syntax.feed(blanks);
  EXPECT_FALSE(taking);
  // Once stopped, the stream drops all further pieces, so the closing text cannot change the
  // result.
  EXPECT_FALSE(bad_syntax.feed("\"parts\": []}"));
  EXPECT_EQ(outcome(bad_syntax.finish()),
            "syntax error while parsing object key - unexpected ']'; expected string literal at "
            "line 1 column 16");

  DocumentReader<Box> bad_record;
  // A record error leaves the stream taking pieces: the rest of the document must still be checked
  // for syntax, because a syntax error would win over the record error.
  EXPECT_TRUE(bad_record.feed("{\"version\": true, "));
  EXPECT_TRUE(bad_record.feed(blanks));
  EXPECT_TRUE(bad_record.feed("\"parts\": []}"));
  EXPECT_EQ(outcome(bad_record.finish()),
            "invalid type: boolean `true`, expected u32 at line 1 column 16");

  // With no pieces at all, the result is the same error as for an empty document.
  DocumentReader<Box> never_fed;
  EXPECT_EQ(outcome(never_fed.finish()), "EOF while parsing a value at line 1 column 0");
}

}  // namespace
}  // namespace platform::json
