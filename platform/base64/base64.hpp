// Standard base64 (RFC 4648, section 4) with canonical padding.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace platform::base64 {

// With '=' padding.
std::string encode(std::string_view bytes);
std::string encode(const std::vector<std::uint8_t>& bytes);

// Strict decoding: the alphabet only, no white space, the length a multiple of four, '=' only
// as final padding, zero unused bits in the last symbol. The error is one of
// "Invalid symbol {byte}, offset {offset}.", "Invalid input length: {length}",
// "Invalid last symbol {byte}, offset {offset}." and "Invalid padding".
std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

}  // namespace platform::base64
