// Code points and the Standard's percent-encode sets.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::url {

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Appends c to out as UTF-8, each byte as "%XX" when c is in the set.
void percent_encode(char32_t c, EncodeSet set, std::string& out);

void append_utf8(char32_t c, std::string& out);

// The length in bytes of the UTF-8 sequence that starts with `lead`.
std::size_t utf8_length(char lead);

// The code point whose sequence starts at byte i of a text already known to be UTF-8
// (platform::is_valid_utf8); `length` is set to its length in bytes.
char32_t code_point_at(std::string_view valid_utf8, std::size_t i, std::size_t& length);

// "%XX" becomes the byte; a '%' not followed by two hex digits stays.
std::string percent_decode(std::string_view text);

}  // namespace platform::url
