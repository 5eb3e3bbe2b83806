// Small text helpers shared by both programs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A path rendered for display (lossy UTF-8).
std::string display_path(const std::filesystem::path& p);

bool is_valid_utf8(std::string_view bytes);

// One character of UTF-8 text.
struct Utf8Char {
  char32_t code_point;
  std::size_t length;  // in bytes
};
// The character whose valid UTF-8 sequence starts at s[i]; nullopt when none does (an invalid,
// overlong, surrogate or truncated sequence).
std::optional<Utf8Char> decode_utf8_at(std::string_view s, std::size_t i);

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// UTF-8 text with its control characters (C0, DEL, C1) written as escapes, in the form of the
// debug strings (backslash-r, backslash-u{1b}), so that a value echoed in a message cannot move
// the cursor, clear or rewrite the terminal; every other byte is kept. Tabs stay; line feeds
// stay when `keep_line_feeds` (a message of several lines), else they become backslash-n.
std::string escape_controls(std::string_view utf8, bool keep_line_feeds);

// A value echoed in a message or on a line of output (a path, a name, a program's output): its
// control characters escaped as `escape_controls` does, tabs and line feeds too, so that the
// lines around it stay the only lines. Escaped text has no control character left: escaping it
// again changes nothing, so a message quoted in another one is shown once escaped.
std::string escape_value(std::string_view text);

// The first `max_chars` characters of lossy UTF-8 text.
std::string truncate_chars(std::string_view utf8, std::size_t max_chars);

// Removes white space from both ends: ASCII white space and the Unicode White_Space
// characters (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_ws(std::string_view s);

// Strict decimal parse: digits only, no sign, no leading '+', no white space. Leading zeros
// allowed. nullopt on anything else or on overflow.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view s);
std::optional<std::uint32_t> parse_decimal_u32(std::string_view s);

// printf-style formatting into a std::string (std::format is not in g++ 12).
std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Replace each "{}" in `fmt` with the next argument.
std::string fmt(std::string_view pattern, std::initializer_list<std::string_view> args);

}  // namespace platform
