/*
 * Builds and takes apart the names of rotated files. A name is the base path's native string with
 * "." and the index appended, then at most one compression extension; a copy under construction
 * gets ".tmp" on top. Parsing goes the other way: compression_from_file_name strips at most one
 * known extension, and parse_rotated_index reads what is left.
 */
#include "open/utils/logturn/src/suffix.hpp"

#include "platform/core/text.hpp"

namespace logturn {

std::string_view extension(CompressionKind kind) {
  switch (kind) {
    case CompressionKind::Gzip: return ".gz";
    case CompressionKind::Zstd: return ".zst";
  }
  // Reached only for a value outside the two listed kinds, and gives no extension.
  return "";
}

std::filesystem::path format_count_suffix(const std::filesystem::path& base, std::uint32_t index) {
  return std::filesystem::path(base.native() + "." + std::to_string(index));
}

std::filesystem::path suffix_with_extension(const std::filesystem::path& base, std::uint32_t index,
                                            std::optional<CompressionKind> compression) {
  std::string name = format_count_suffix(base, index).native();
  if (compression) name += extension(*compression);
  return std::filesystem::path(name);
}

std::pair<std::string, std::optional<CompressionKind>> compression_from_file_name(
    std::string_view name) {
  for (CompressionKind kind : {CompressionKind::Gzip, CompressionKind::Zstd}) {
    std::string_view ext = extension(kind);
    if (name.ends_with(ext)) {
      return {std::string(name.substr(0, name.size() - ext.size())), kind};
    }
  }
  return {std::string(name), std::nullopt};
}

std::optional<std::uint32_t> parse_rotated_index(std::string_view text) {
  // Only one '+' is removed, so "++5" reaches the decimal parser still holding a '+'.
  if (text.starts_with('+')) text.remove_prefix(1);
  return platform::parse_decimal_u32(text);
}

std::filesystem::path compression_temp_path(const std::filesystem::path& target) {
  return std::filesystem::path(target.native() + ".tmp");
}

}  // namespace logturn
