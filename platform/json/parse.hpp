// The strict JSON reader: one document of UTF-8 text, nothing but white space after it,
// nesting at most kMaxDepth levels, integers kept exact, repeated keys kept in order.
#pragma once

#include <expected>
#include <string_view>

#include "platform/json/error.hpp"
#include "platform/json/value.hpp"

namespace platform::json {

inline constexpr std::size_t kMaxDepth = 128;

// Reads a whole document. Takes any bytes (invalid UTF-8 inside strings is a syntax error),
// which also makes it the entry point for fuzzing.
std::expected<Value, JsonError> parse(std::string_view text);

}  // namespace platform::json
