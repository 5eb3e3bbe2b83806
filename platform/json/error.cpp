#include "platform/json/error.hpp"

#include <charconv>

#include "platform/core/text.hpp"

namespace platform::json {
namespace {

// Shortest round-trip text forced to look like a float: 1.0 prints as "1" and gets ".0" appended,
// while "1.5", "1e+300", "inf" and "nan" already contain one of `.`, `e`, `E` or `n` and are kept
// as they are.
std::string float_text(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, ec == std::errc() ? end : buf);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Unsigned:
      return "integer `" + std::to_string(v.as_unsigned()) + "`";
    case Value::Kind::Signed:
      return "integer `" + std::to_string(v.as_signed()) + "`";
    case Value::Kind::Float:
      return "floating point `" + float_text(v.as_float()) + "`";
    case Value::Kind::String:
      // The bytes are made into UTF-8 before quoting, giving text such as string "1" in the record
      // errors.
      return "string " + debug_str(lossy_utf8(v.as_string()));
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  // Reached only if kind() returns a value outside the enumerators listed above.
  return "value";
}

JsonError JsonError::missing_field(std::string_view key, Position at) {
  return JsonError(Kind::MissingField, fmt("missing field `{}`", {key}), at);
}

JsonError JsonError::duplicate_field(std::string_view key, Position at) {
  return JsonError(Kind::DuplicateField, fmt("duplicate field `{}`", {key}), at);
}

JsonError JsonError::invalid_type(const Value& found, std::string_view expected) {
  return JsonError(Kind::InvalidType, fmt("invalid type: {}, expected {}", {describe(found), expected}),
                   found.position());
}

JsonError JsonError::invalid_value(const Value& found, std::string_view expected) {
  return JsonError(Kind::InvalidValue,
                   fmt("invalid value: {}, expected {}", {describe(found), expected}),
                   found.position());
}

JsonError JsonError::invalid_length(std::size_t length, std::string_view expected, Position at) {
  return JsonError(Kind::InvalidLength,
                   fmt("invalid length {}, expected {}", {std::to_string(length), expected}), at);
}

JsonError JsonError::unknown_variant(std::string_view found,
                                     std::span<const std::string_view> expected, Position at) {
  std::string text = "unknown variant `" + lossy_utf8(found) + "`, ";
  // The wording follows the count: none gives "there are no variants", one gives "expected `a`",
  // two give "expected `a` or `b`", and three or more give "expected one of `a`, `b`, `c`".
  if (expected.empty()) {
    text += "there are no variants";
  } else if (expected.size() == 1) {
    text += "expected `" + std::string(expected[0]) + "`";
  } else if (expected.size() == 2) {
    text += "expected `" + std::string(expected[0]) + "` or `" + std::string(expected[1]) + "`";
  } else {
    text += "expected one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i) text += ", ";
      text += "`" + std::string(expected[i]) + "`";
    }
  }
  return JsonError(Kind::UnknownVariant, std::move(text), at);
}

std::string JsonError::message() const {
  if (at_.line == 0) return text_;
  return strprintf("%s at line %u column %u", text_.c_str(), at_.line, at_.column);
}

// Unlike message(), this always prints the line and column, even when the line is 0.
std::string JsonError::debug() const {
  return strprintf("Error(%s, line: %u, column: %u)", debug_str(text_).c_str(), at_.line,
                   at_.column);
}

}  // namespace platform::json
