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

// The bytes that percent_encode appends for c.
std::size_t encoded_size(char32_t c, EncodeSet set);

// "%XX" becomes the byte; a '%' not followed by two hex digits stays.
std::string percent_decode(std::string_view text);

}  // namespace platform::url
