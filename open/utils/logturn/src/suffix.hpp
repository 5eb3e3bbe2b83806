// Names of rotated log files: "<base>.<index>" with ".gz" or ".zst" when compressed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "open/utils/logturn/src/types.hpp"

namespace logturn {

// The path of the uncompressed rotated file with that index.
std::filesystem::path format_count_suffix(const std::filesystem::path& base, std::uint32_t index);

// That path with the compression's extension (none added for none).
std::filesystem::path suffix_with_extension(const std::filesystem::path& base, std::uint32_t index,
                                            std::optional<CompressionKind> compression);

// Splits one compression extension off a file name: ("x.3", Gzip) for "x.3.gz".
std::pair<std::string, std::optional<CompressionKind>> compression_from_file_name(
    std::string_view name);

// One or more decimal digits, optionally after one '+', at most 4294967295; leading zeros
// allowed.
std::optional<std::uint32_t> parse_rotated_index(std::string_view text);

// The name under which a compressed copy is built before it is complete. The scan of rotated
// files never matches it, so a torn copy is never taken for a rotated file.
std::filesystem::path compression_temp_path(const std::filesystem::path& target);

}  // namespace logturn
