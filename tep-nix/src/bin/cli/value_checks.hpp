// The checks of option values that the command line applies itself. Each returns the value or
// the message of the usage error.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tep_nix::cli {

// Not empty, no '/', no Unicode white space; accepted unchanged. "invalid ORV version '{}'".
std::expected<std::string, std::string> parse_firmware_version_arg(std::string_view text);

// An optional '+' and decimal digits, 0 to 4294967295.
std::expected<std::uint32_t, std::string> parse_count_arg(std::string_view text);

// A signed decimal integer, then the range 0 to 4294967295.
std::expected<std::uint32_t, std::string> parse_priority_arg(std::string_view text);

// The URL check under the option's own name; the text is kept unchanged.
std::expected<std::string, std::string> parse_feed_url_arg(std::string_view text);
std::expected<std::string, std::string> parse_index_url_arg(std::string_view text);
std::expected<std::string, std::string> parse_factory_base_url_arg(std::string_view text);

}  // namespace tep_nix::cli
