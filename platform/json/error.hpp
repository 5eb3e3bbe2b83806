// The error of the JSON reader and of the record layer: one message naming the key or the
// problem, with the line and column where the reader stood.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"
#include "platform/json/value.hpp"

namespace platform::json {

class JsonError final : public platform::Error {
 public:
  enum class Kind {
    Syntax,              // not JSON at all
    Eof,                 // the text ended inside a value
    TrailingCharacters,  // something other than white space after the document
    RecursionLimit,      // nesting deeper than kMaxDepth
    MissingField,
    DuplicateField,
    InvalidType,
    InvalidValue,
    InvalidLength,
    UnknownVariant,
  };

  JsonError(Kind kind, std::string text, Position at)
      : kind_(kind), text_(std::move(text)), at_(at) {}

  static JsonError missing_field(std::string_view key, Position at);
  static JsonError duplicate_field(std::string_view key, Position at);
  // "invalid type: string \"x\", expected u32"
  static JsonError invalid_type(const Value& found, std::string_view expected);
  // "invalid value: integer `-1`, expected u32"
  static JsonError invalid_value(const Value& found, std::string_view expected);
  // "invalid length 2, expected struct X with 9 elements"
  static JsonError invalid_length(std::size_t length, std::string_view expected, Position at);
  // "unknown variant `x`, expected `a` or `b`"
  static JsonError unknown_variant(std::string_view found,
                                   std::span<const std::string_view> expected, Position at);

  Kind kind() const { return kind_; }
  // The message without the position.
  const std::string& text() const { return text_; }
  Position position() const { return at_; }

  // text() followed by " at line L column C" (nothing appended for values built in code).
  std::string message() const override;
  // Error("missing field `x`", line: 3, column: 4)
  std::string debug() const override;

 private:
  Kind kind_;
  std::string text_;
  Position at_;
};

// The description of a found value in error messages: "string \"x\"", "integer `-1`",
// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe(const Value& v);

}  // namespace platform::json
