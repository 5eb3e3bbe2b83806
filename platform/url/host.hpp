// The Standard's host parser: IPv6 in brackets, opaque hosts of the non-special schemes, and
// domains (percent-decoded, UTS #46 to ASCII, then IPv4 when the last label is a number).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace platform::url {

// The serialized host, or the reason it is none. input is valid UTF-8, not empty unless opaque.
std::expected<std::string, std::string> parse_host(std::string_view input, bool opaque);

}  // namespace platform::url
