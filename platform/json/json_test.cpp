/*
 * Tests the JSON layer from end to end: parse errors and their positions, the value tree the
 * reader builds, the mapping of sample records through parse_as, and the two writers, write_pretty
 * and PieceWriter. The sample namespace declares read_value overloads that read_record and the
 * enum helpers pick up for each field type. Doc therefore nests Item, Mode, Color, optionals and a
 * free-form map the way real records do. Most checks compare whole messages, so any change to
 * wording or position in the reader shows up here.
 */
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sample {

using platform::json::Status;
using platform::json::Value;

// Other is the catch-all: read_enum_or maps any variant name not listed to it rather than failing,
// which is how "green" is read below.
enum class Color { Red, Blue, Other };

Status read_value(const Value& v, Color& out) {
  return platform::json::read_enum_or(v, "Color", {{"red", Color::Red}, {"blue", Color::Blue}},
                                      Color::Other, out);
}

// Mode has no fallback, so any other name fails with unknown_variant listing `on` and `off`.
enum class Mode { On, Off };

Status read_value(const Value& v, Mode& out) {
  return platform::json::read_enum(v, "Mode", {{"on", Mode::On}, {"off", Mode::Off}}, out);
}

// Field order also sets the array form: ["b", 0] fills name and count, and trailing optional or
// defaulted fields may be left out.
struct Item {
  std::string name;
  std::uint32_t count = 0;
  std::optional<Color> color;
  std::optional<std::string> note;
  bool enabled = true;
};

// `field` requires the key unless the target is a std::optional, which may be absent or null;
// field_or_default keeps `enabled` at its preset true when the key is absent but still rejects
// null.
Status read_value(const Value& v, Item& out) {
  using platform::json::field;
  return platform::json::read_record(
      v, "Item",
      {field("name", out.name), field("count", out.count), field("color", out.color),
       field("note", out.note), platform::json::field_or_default("enabled", out.enabled)});
}

struct Doc {
  std::vector<Item> items;
  Mode mode = Mode::On;
  platform::json::ValueMap extra;
};

Status read_value(const Value& v, Doc& out) {
  using platform::json::field;
  return platform::json::read_record(
      v, "Doc",
      {field("items", out.items), field("mode", out.mode),
       platform::json::field_or_default("extra", out.extra)});
}

}  // namespace sample

namespace platform::json {
namespace {

// Turns success into the text "<ok>", so a document that parses shows up as a readable mismatch
// instead of a crash.
std::string parse_error(std::string_view text) {
  auto r = parse(text);
  return r ? std::string("<ok>") : r.error().message();
}

TEST(JsonParse, RejectsMalformedDocumentsWithPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns are 1-based. Trailing text is reported at its first character, and EOF at the last
  // character read, which is column 0 for empty input.
  const Case cases[] = {
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n{}", "trailing characters at line 2 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[tru", "EOF while parsing a list at line 1 column 4"},
      {"[1e400]", "number out of range at line 1 column 7"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
  // Syntax errors name the problem; the exact wording is the library's.
  for (std::string bad : {"{a: 1}", "[1,]", "tru", "{\"a\" 1}", "[01]", "\"\xff\"", "/*c*/1",
                          "[1] // c", "{\"a\":1,}"}) {
    auto r = parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find(" at line 1 column "), std::string::npos)
        << r.error().message();
  }
  // Spaces, tabs and line breaks before and after the root value are accepted.
  EXPECT_TRUE(parse(" \t\r\n{}\n\t ")) << "white space around the document is fine";
}

TEST(JsonParse, EveryCutOfADocumentIsAnEndOfInputError) {
  const std::string text =
      "{\"a\": [1, -2.5e3, true, false, null, \"x\\u00e9\\n\"], \"b\": {\"c\": {}}}";
  ASSERT_TRUE(parse(text));
  for (std::size_t n = 0; n < text.size(); ++n) {
    auto r = parse(text.substr(0, n));
    ASSERT_FALSE(r) << text.substr(0, n);
    EXPECT_EQ(r.error().kind(), JsonError::Kind::Eof) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("EOF while parsing ")) << r.error().message();
  }
}

// 128 nested arrays parse; the 129th opening bracket trips the limit, which is why the error
// column is 129.
TEST(JsonParse, NestingIsLimitedTo128Levels) {
  std::string ok = std::string(128, '[') + std::string(128, ']');
  std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_TRUE(parse(ok));
  auto r = parse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), JsonError::Kind::RecursionLimit);
  EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column 129");
  // A huge nesting fails the same way instead of exhausting the stack.
  EXPECT_FALSE(parse(std::string(1'000'000, '[')));
}

// Integers keep a fitting kind: the u64 maximum is Unsigned and the i64 minimum is Signed. One
// past the u64 maximum becomes Float, as does 1.0 because of its decimal point. -0 compares equal
// to integer 0, and both "b" members stay in the object in their order.
TEST(JsonParse, KeepsIntegerKindsRepeatedKeysAndOrder) {
  auto r = parse(R"({"u": 18446744073709551615, "s": -9223372036854775808, "f": 1.0,
                     "big": 18446744073709551616, "z": -0, "b": 1, "b": 2, "a": [true, null]})");
  ASSERT_TRUE(r) << r.error().message();
  const Object& o = r->as_object();
  ASSERT_EQ(o.size(), 8u);
  EXPECT_EQ(o[0].value.kind(), Value::Kind::Unsigned);
  EXPECT_EQ(o[0].value.as_unsigned(), 18446744073709551615ull);
  EXPECT_EQ(o[1].value.kind(), Value::Kind::Signed);
  EXPECT_EQ(o[2].value.kind(), Value::Kind::Float);
  EXPECT_EQ(o[3].value.kind(), Value::Kind::Float);
  EXPECT_EQ(o[4].value, Value(0));
  EXPECT_EQ(o[5].key, "b");
  EXPECT_EQ(o[6].key, "b");
  EXPECT_EQ(*r->find("b"), Value(2)) << "find takes the last repeated key";
  EXPECT_EQ(o[7].value, Value(Array{true, nullptr}));
}

TEST(JsonParse, PositionsPointAtTheEndOfEachValue) {
  auto r = parse("{\n  \"a\": 12,\n  \"b\": \"x\"\n}");
  ASSERT_TRUE(r);
  const Object& o = r->as_object();
  EXPECT_EQ(o[0].key_position, (Position{2, 5}));
  EXPECT_EQ(o[0].value.position(), (Position{2, 9}));
  EXPECT_EQ(o[1].value.position(), (Position{3, 10}));
  EXPECT_EQ(r->position(), (Position{4, 1}));
}

std::string read_error(std::string_view text) {
  auto r = parse_as<sample::Doc>(text);
  return r ? std::string("<ok>") : r.error().message();
}

// A missing field points at the closing brace of its object (column 14 in the first case), a
// duplicate at the closing quote of the repeated key, and a bad value at the end of that value.
// For u32, -1 and 4294967296 are invalid values, while 1.0 is an invalid type even though it is
// whole.
TEST(JsonRecord, RejectionsNameTheKeyOrProblem) {
  struct Case {
    std::string text;
    std::string message;
  };
  // An enum also reads from a one-key object whose value must be null, and array-form records
  // report their length at the closing bracket.
  const Case cases[] = {
      {R"({"mode": "on"})", "missing field `items` at line 1 column 14"},
      {R"({"items": [{"count": 1}], "mode": "on"})", "missing field `name` at line 1 column 23"},
      // Missing keys are named in declaration order, not document order.
      {R"({"items": [{"color": null}], "mode": "on"})",
       "missing field `name` at line 1 column 26"},
      {R"({"items": [], "items": [], "mode": "on"})", "duplicate field `items` at line 1 column 21"},
      {R"({"items": [{"name": "a", "count": 1, "note": null, "note": "x"}], "mode": "on"})",
       "duplicate field `note` at line 1 column 57"},
      {R"({"items": [{"name": "a", "count": -1}], "mode": "on"})",
       "invalid value: integer `-1`, expected u32 at line 1 column 36"},
      {R"({"items": [{"name": "a", "count": 4294967296}], "mode": "on"})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 44"},
      {R"({"items": [{"name": "a", "count": 1.5}], "mode": "on"})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 37"},
      {R"({"items": [{"name": "a", "count": 1.0}], "mode": "on"})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 37"},
      {R"({"items": [{"name": "a", "count": "1"}], "mode": "on"})",
       "invalid type: string \"1\", expected u32 at line 1 column 37"},
      {R"({"items": [{"name": 7, "count": 1}], "mode": "on"})",
       "invalid type: integer `7`, expected a string at line 1 column 21"},
      {R"({"items": [{"name": null, "count": 1}], "mode": "on"})",
       "invalid type: null, expected a string at line 1 column 24"},
      {R"({"items": {}, "mode": "on"})", "invalid type: map, expected a sequence at line 1 column 12"},
      {R"({"items": [5], "mode": "on"})",
       "invalid type: integer `5`, expected struct Item at line 1 column 12"},
      {R"({"items": [], "mode": "dim"})",
       "unknown variant `dim`, expected `on` or `off` at line 1 column 27"},
      {R"({"items": [], "mode": {"dim": null}})",
       "unknown variant `dim`, expected `on` or `off` at line 1 column 28"},
      {R"({"items": [], "mode": {"on": 1}})",
       "invalid type: integer `1`, expected unit variant at line 1 column 30"},
      {R"({"items": [], "mode": 1})", "invalid type: integer `1`, expected enum Mode at line 1 column 23"},
      {R"({"items": [], "mode": null})", "invalid type: null, expected enum Mode at line 1 column 26"},
      {R"({"items": [{"name": "a", "count": 1, "color": true}], "mode": "on"})",
       "invalid type: boolean `true`, expected enum Color at line 1 column 50"},
      {R"({"items": [{"name": "a", "count": 1, "enabled": null}], "mode": "on"})",
       "invalid type: null, expected a boolean at line 1 column 52"},
      {R"({"items": [], "mode": "on", "extra": null})",
       "invalid type: null, expected a map at line 1 column 41"},
      // Array form: too short before a required value, or too long.
      {R"([[["a"]], "on"])", "invalid length 1, expected struct Item with 5 elements at line 1 column 7"},
      {R"([[], "on", {}, 1])", "invalid length 4, expected struct Doc with 3 elements at line 1 column 17"},
      {R"([])", "invalid length 0, expected struct Doc with 3 elements at line 1 column 2"},
      {R"("doc")", "invalid type: string \"doc\", expected struct Doc at line 1 column 5"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
  // debug() always prints the position; the `{}` document reports a missing `items` at its closing
  // brace, column 2.
  EXPECT_EQ(parse_as<sample::Doc>("{}").error().debug(),
            "Error(\"missing field `items`\", line: 1, column: 2)");
}

// Items come in both object and array form, and "green" falls to the catch-all. Unknown keys are
// skipped whatever they hold, including repeated keys inside them, since duplicates are checked
// only for declared fields. In the free-form map, "k" collapses to one entry, so the map has 2
// entries.
TEST(JsonRecord, AcceptsArrayFormNullOptionalsUnknownKeysAndFreeFormMaps) {
  auto r = parse_as<sample::Doc>(R"({
    "unknown": {"deep": [1, {"x": 1, "x": 2}]},
    "items": [
      {"name": "a", "count": 4294967295, "color": "red", "note": null, "enabled": false},
      ["b", 0],
      ["c", 1, "green", "n", true],
      {"name": "d", "count": 2, "color": {"blue": null}, "other": 1}
    ],
    "mode": {"off": null},
    "extra": {"k": 1, "k": [2], "j": null}
  })");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->items.size(), 4u);
  EXPECT_EQ(r->items[0].count, 4294967295u);
  EXPECT_EQ(r->items[0].color, sample::Color::Red);
  EXPECT_EQ(r->items[0].note, std::nullopt);
  EXPECT_FALSE(r->items[0].enabled);
  EXPECT_EQ(r->items[1].name, "b");
  EXPECT_EQ(r->items[1].color, std::nullopt);
  EXPECT_TRUE(r->items[1].enabled) << "an absent defaulted field keeps its preset value";
  EXPECT_EQ(r->items[2].color, sample::Color::Other) << "catch-all variant";
  EXPECT_EQ(r->items[2].note, "n");
  EXPECT_EQ(r->items[3].color, sample::Color::Blue);
  EXPECT_EQ(r->mode, sample::Mode::Off);
  ASSERT_EQ(r->extra.size(), 2u);
  EXPECT_EQ(r->extra.at("k"), Value(Array{2})) << "last repeated key wins in a free-form map";
  EXPECT_EQ(r->extra.at("j"), Value());
}

TEST(JsonRecord, ErrorsAreReportedInDocumentOrderBeforeMissingKeys) {
  // A bad value seen while walking the object wins over a key missing at its end, and the
  // first problem in document order wins over a later one.
  EXPECT_EQ(read_error(R"({"mode": 3})"),
            "invalid type: integer `3`, expected enum Mode at line 1 column 10");
  // The first "mode" fails on its value before its repeat could be reported as a duplicate field.
  EXPECT_EQ(read_error(R"({"mode": "x", "mode": "on"})"),
            "unknown variant `x`, expected `on` or `off` at line 1 column 12");
}

TEST(JsonWrite, PrettyPrintsInGivenOrderWithoutFinalNewline) {
  Value v = ObjectBuilder()
                .add("z", std::string("a\"b\\c\n\x01"))
                .add("a", std::optional<std::string>())
                .add("n", std::uint32_t{4294967295})
                .add("neg", -3)
                .add("f", 1.5)
                .add("list", std::vector<std::string>{"x"})
                .add("empty", Object{})
                .add("none", Array{})
                .add("bad", std::string("\xff\xfe" "ok"))
                .build();
  EXPECT_EQ(write_pretty(v),
            "{\n"
            "  \"z\": \"a\\\"b\\\\c\\n\\u0001\",\n"
            "  \"a\": null,\n"
            "  \"n\": 4294967295,\n"
            "  \"neg\": -3,\n"
            "  \"f\": 1.5,\n"
            "  \"list\": [\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": [],\n"
            "  \"bad\": \"\xEF\xBF\xBD\xEF\xBF\xBDok\"\n"
            "}");
  EXPECT_EQ(write_pretty(Value("é ✓")), "\"é ✓\"") << "non-ASCII stays UTF-8";
}

// Drives PieceWriter by hand, mixing whole-value calls with begin, key and end calls at two
// levels. The joined pieces must equal write_pretty of the same tree, so both writers must agree
// on commas and indentation. More than 10 pieces shows the text is handed out in parts and not as
// one string.
TEST(JsonWrite, PiecesJoinedAreTheTextOfTheWholeTree) {
  const std::string text =
      R"({"v": "1.0", "pools": [{"url": "a\nb", "p": null, "l": [1, {}], "o": {"k": []}}, 2],)"
      R"( "env": {}, "none": [], "last": {"a": "\u00e9", "b": [[]]}})";
  auto tree = parse(text);
  ASSERT_TRUE(tree);
  std::string joined;
  std::size_t pieces = 0;
  PieceWriter w([&](std::string_view p) {
    joined += p;
    ++pieces;
  });
  w.begin_object();
  for (const Member& m : tree->as_object()) {
    w.key(m.key);
    if (m.key == "v") {
      w.value(m.value);
    } else if (m.value.is_array()) {
      w.begin_array();
      for (const Value& item : m.value.as_array()) w.value(item);
      w.end_array();
    } else {
      w.begin_object();
      for (const Member& inner : m.value.as_object()) {
        w.key(inner.key);
        w.value(inner.value);
      }
      w.end_object();
    }
  }
  w.end_object();
  EXPECT_EQ(joined, write_pretty(*tree));
  EXPECT_GT(pieces, 10u);

  std::string alone;
  // A single value() call on the whole tree must give the same text as the hand-driven walk.
  PieceWriter([&](std::string_view p) { alone += p; }).value(*tree);
  EXPECT_EQ(alone, write_pretty(*tree));
}

// Each string is written both through string() and through value() and must match write_pretty.
// The callback also records whether a piece at least 100,000 bytes long points into the source
// string's own storage. That must hold exactly for the string containing the long run, so a long
// run with no escapes is passed on in place, while shorter runs need not be.
TEST(JsonWrite, StringPiecesAreTheWholeTreeTextAndReferToLongRuns) {
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c) every_ascii += static_cast<char>(c);
  const std::string long_run(100000, 'y');
  const std::string strings[] = {
      "",
      every_ascii,
      "\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80",
      "\xff\xfe ok \xc3",  // not UTF-8
      std::string(70000, 'x') + "\n" + std::string(5000, '"') + long_run + "\x01",
      std::string(20000, '\n'),
  };
  for (const std::string& s : strings) {
    std::string alone;
    PieceWriter([&](std::string_view p) { alone += p; }).string(s);
    EXPECT_EQ(alone, write_pretty(Value(s))) << s.substr(0, 40);

    std::string in_array;
    bool referred = false;
    PieceWriter w([&](std::string_view p) {
      in_array += p;
      referred = referred || (p.size() >= long_run.size() && p.data() >= s.data() &&
                              p.data() + p.size() <= s.data() + s.size());
    });
    w.begin_array();
    w.string(s);
    w.value(Value(s));
    w.end_array();
    EXPECT_EQ(in_array, write_pretty(Value(Array{Value(s), Value(s)}))) << s.substr(0, 40);
    EXPECT_EQ(referred, s.find(long_run) != std::string::npos) << s.substr(0, 40);
  }
}

TEST(JsonWrite, ParsedTreeWritesBackToTheSameTree) {
  const std::string text =
      "{\n  \"a\": [\n    1,\n    -2,\n    0.25,\n    \"\\u00e9\"\n  ],\n  \"b\": {\n"
      "    \"c\": null,\n    \"d\": true\n  }\n}";
  auto r = parse(text);
  ASSERT_TRUE(r);
  EXPECT_EQ(write_pretty(*r), "{\n  \"a\": [\n    1,\n    -2,\n    0.25,\n    \"é\"\n  ],\n"
                              "  \"b\": {\n    \"c\": null,\n    \"d\": true\n  }\n}");
  EXPECT_EQ(*parse(write_pretty(*r)), *r);
}

// Writing merges repeated keys: the first occurrence fixes where the key appears and the last one
// supplies the value.
TEST(JsonWrite, RepeatedKeyKeepsItsFirstPlaceAndItsLastValue) {
  auto r = parse(R"({"a": 1, "b": 2, "a": 3})");
  ASSERT_TRUE(r);
  EXPECT_EQ(write_pretty(*r), "{\n  \"a\": 3,\n  \"b\": 2\n}");
}

TEST(JsonWrite, AnObjectOfManyMembersIsWrittenInOrder) {
  // Keyed insertion into the output object used to search it for every member: 200,000
  // members then took many minutes, past the suite's time-out. The figure is not measured here
  // (a clock in a test fails on a loaded machine or under an emulator).
  Object members;
  // The third initializer is the key position, left at its default since the tree is built in
  // code.
  for (int i = 0; i < 200000; ++i) members.push_back({"key_" + std::to_string(i), Value(i), {}});
  Value v(std::move(members));
  std::string text = write_pretty(v);
  EXPECT_TRUE(text.starts_with("{\n  \"key_0\": 0,\n  \"key_1\": 1,")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with(",\n  \"key_199999\": 199999\n}"));
}

}  // namespace
}  // namespace platform::json
