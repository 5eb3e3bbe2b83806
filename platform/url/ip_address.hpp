// IPv4 and IPv6 addresses as the URL Standard reads and writes them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace platform::url {

// Whether the host's last label (a final empty one aside) is a number: decimal digits, or a
// "0x" form that reads as hexadecimal. Such a host must be an IPv4 address.
bool ends_in_number(std::string_view host);

// Dotted decimal; every number form of the Standard is read ("0x7f.1", "017.0.0.1", "2130706433").
std::expected<std::string, std::string> parse_ipv4(std::string_view host);

// The text between the brackets; the result is the compressed form, without brackets.
std::expected<std::string, std::string> parse_ipv6(std::string_view text);

}  // namespace platform::url
