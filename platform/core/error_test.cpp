/*
 * Checks the error renderings byte for byte: caused-by and colon chains built from chains of
 * messages, variant errors made from row tables, the transparent shape, message errors, fail, the
 * debug escaper and the OsError forms. Table declares its errors as modules do, with one row for
 * each enum value.
 */
#include "platform/core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace platform {
namespace {

// The first message becomes the outermost error and the last the innermost; the loop builds from
// the innermost outward, wrapping each step in context.
ErrorPtr chain_of(std::vector<std::string> messages) {
  ErrorPtr e;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    e = e ? context(*it, e) : make_error<MessageError>(*it);
  return e;
}

TEST(CausedBy, RendersEachChainLengthByteExact) {
  EXPECT_EQ(render_caused_by(*chain_of({"A"})), "A");
  EXPECT_EQ(render_caused_by(*chain_of({"A", "B"})), "A\n\nCaused by:\n    B");
  EXPECT_EQ(render_caused_by(*chain_of({"A", "B", "C"})),
            "A\n\nCaused by:\n    0: B\n    1: C");
  // Twelve messages give eleven causes numbered 0 to 10, and the two-digit index takes one more
  // column of the five-wide field.
  std::vector<std::string> twelve{"top"};
  for (int i = 0; i < 11; ++i) twelve.push_back("c" + std::to_string(i));
  std::string r = render_caused_by(*chain_of(twelve));
  EXPECT_NE(r.find("\n    9: c9\n   10: c10"), std::string::npos) << r;
  EXPECT_EQ(r.substr(r.size() - 10), "   10: c10");
}

TEST(CausedBy, MultiLineCausesKeepTheirIndent) {
  EXPECT_EQ(render_caused_by(*chain_of({"A", "B\nB2"})), "A\n\nCaused by:\n    B\n    B2");
  EXPECT_EQ(render_caused_by(*chain_of({"A", "B\nB2", "C"})),
            "A\n\nCaused by:\n    0: B\n       B2\n    1: C");
}

TEST(ColonChain, JoinsMessages) {
  EXPECT_EQ(render_colon_chain(*chain_of({"A"})), "A");
  EXPECT_EQ(render_colon_chain(*chain_of({"A", "B", "C"})), "A: B: C");
}

class Sample final : public VariantError {
 public:
  static Sample write(std::string path, ErrorPtr src) {
    return Sample("Write", "failed to write " + path + ": " + src->message(),
                  {{"path", debug_str(path)}, {"source", src->debug()}}, src, false);
  }
  static Sample wrap(ErrorPtr inner) { return Sample("Wrapped", "", {}, inner, true); }

 private:
  using VariantError::VariantError;
};

TEST(VariantErrorTest, DebugShowsVariantAndFieldsAndTransparentForwards) {
  auto os = make_error<OsError>(ENOENT);
  auto w = std::make_shared<Sample>(Sample::write("/x", os));
  EXPECT_EQ(w->message(), "failed to write /x: No such file or directory (os error 2)");
  EXPECT_EQ(w->debug(),
            "Write { path: \"/x\", source: Os { code: 2, kind: NotFound, message: \"No such "
            "file or directory\" } }");
  EXPECT_EQ(w->source(), os.get());
  // Because t's source skips w and goes to os, its colon chain is w's message followed by os's, so
  // the OS text appears twice.
  Sample t = Sample::wrap(w);
  EXPECT_EQ(t.message(), w->message());
  EXPECT_EQ(t.source(), os.get());
  EXPECT_EQ(render_colon_chain(t),
            "failed to write /x: No such file or directory (os error 2): No such file or "
            "directory (os error 2)");
}

// A module error type written the table way, as modules write theirs.
class Table final : public VariantError {
 public:
  // Each enumerator indexes kRows by position, so the enum's order must match the rows'.
  enum class Kind { Write, Stat, Missing, Wrapped, Pair, Tuple };
  Table(Kind kind, std::vector<Field> fields, ErrorPtr cause = nullptr)
      : VariantError(kRows[static_cast<int>(kind)], std::move(fields), std::move(cause)) {}

 private:
  static constexpr VariantRow kRows[] = {
      {"Write", "failed to write `{}`: {}", "path"},
      {"Stat", "{1} while looking at {0}", "path"},
      {"Missing", "nothing here"},
      {"Wrapped", "never shown", "", Shape::Transparent},
      {"Pair", "'{}' and '{}'", " a  "},
      {"Tuple", "wrapped: {}", "name", Shape::Tuple},
  };
};

TEST(VariantRowTest, MessageAndDebugFromTheRow) {
  auto os = share(OsError(ENOENT));
  const std::string os_debug =
      "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }";
  struct Case {
    Table error;
    std::string message;
    std::string debug;
  };
  // Write shows the quote raw in the message and escaped in the debug form. Stat's {1} is the
  // cause, because it has one field. Pair's second field appears only in the message. Tuple shows
  // the cause when it has no field, and its field when it has one.
  const Case cases[] = {
      {Table(Table::Kind::Write, {"/a\"b"}, os),
       "failed to write `/a\"b`: No such file or directory (os error 2)",
       "Write { path: \"/a\\\"b\", source: " + os_debug + " }"},
      {Table(Table::Kind::Stat, {"/x"}, os),
       "No such file or directory (os error 2) while looking at /x",
       "Stat { path: \"/x\", source: " + os_debug + " }"},
      {Table(Table::Kind::Missing, {}), "nothing here", "Missing"},
      {Table(Table::Kind::Pair, {Field::number(-1), "hidden"}), "'-1' and 'hidden'",
       "Pair { a: -1 }"},
      {Table(Table::Kind::Tuple, {}, share(MessageError("inner"))), "wrapped: inner",
       "Tuple(\"inner\")"},
      {Table(Table::Kind::Tuple, {"pkg"}), "wrapped: pkg", "Tuple(\"pkg\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // field() returns the raw text; index 1 is past the single field, so it is empty.
  EXPECT_EQ(cases[0].error.field(0), "/a\"b");
  EXPECT_EQ(cases[0].error.field(1), "");
}

TEST(VariantRowTest, TransparentShowsTheCauseAndSkipsIt) {
  auto inner = share(Table(Table::Kind::Write, {"/w"}, share(OsError(EACCES))));
  // Message and debug come from inner, while source goes past inner to its OsError.
  Table t(Table::Kind::Wrapped, {}, inner);
  EXPECT_EQ(t.message(), "failed to write `/w`: Permission denied (os error 13)");
  EXPECT_EQ(t.source(), inner->source());
  EXPECT_EQ(t.debug(), "Wrapped(" + inner->debug() + ")");
}

TEST(MessageErrorTest, TextPlusCause) {
  EXPECT_EQ(MessageError("plain").debug(), "\"plain\"");
  auto e = context("doing x", share(MessageError("broke")));
  EXPECT_EQ(render_colon_chain(*e), "doing x: broke");
  EXPECT_EQ(e->debug(), "Context { context: \"doing x\", source: \"broke\" }");
}

TEST(FailTest, SharesTheTypedError) {
  // fail shares the OsError, and its dynamic type can still be recovered from the ErrorPtr.
  Result<int> r = fail(OsError(EPIPE));
  ASSERT_FALSE(r);
  auto* os = dynamic_cast<const OsError*>(r.error().get());
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(os->code(), EPIPE);
}

TEST(DebugStrTest, EscapesEachClassOfCharacter) {
  using namespace std::string_literals;
  // Covers each class of escape; the last two bytes, both above 0x7f, pass through unchanged.
  EXPECT_EQ(debug_str("a\"b\\c\n\r\t"s + '\0' + "\x01\x7f\xc3\xa9"),
            "\"a\\\"b\\\\c\\n\\r\\t\\0\\u{1}\\u{7f}\xc3\xa9\"");
}

TEST(OsErrorTest, Forms) {
  OsError e(ECONNREFUSED);
  EXPECT_EQ(e.message(), "Connection refused (os error 111)");
  EXPECT_EQ(e.errno_form(), "ECONNREFUSED: Connection refused");
}

}  // namespace
}  // namespace platform
