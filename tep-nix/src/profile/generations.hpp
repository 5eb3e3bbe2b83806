// The numbered generations of a profile directory: `<N>-link` names, the newest generation and
// where `current` points. Entries are examined without following links unless stated.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/core/error.hpp"
#include "tep-nix/src/profile/profile_errors.hpp"

namespace tep_nix {

inline constexpr std::string_view kCurrentLinkName = "current";

// The generation number of a `<N>-link` name: an optional single '+', ASCII digits (leading
// zeros allowed) with a value up to 4294967295, then exactly "-link". nullopt otherwise.
std::optional<std::uint32_t> parse_generation_link_name(std::string_view name);

// The last component of `path` parsed as a generation link name; nullopt when there is no last
// component or it is not valid UTF-8.
std::optional<std::uint32_t> generation_of_path(const std::filesystem::path& path);

// The "{N}-link" name of generation N.
std::string generation_link_name(std::uint32_t n);

// The name generation N is built under before it takes its `<N>-link` name, one of the
// build's own: "{N}-link.{tag}.tmp" with `tag` as 16 lowercase hex digits. No generation
// name parses from it, and its extension "tmp" has `gc` remove it as a leftover.
std::string generation_staging_name(std::uint32_t n, std::uint64_t tag);

// Whether `name` is one a build staged a generation under: a generation link name followed by
// "." and 16 lowercase hex digits and ".tmp", or by ".tmp" alone (the one name every build
// once used).
bool is_generation_staging_name(std::string_view name);

// The highest number among the entry names (types not examined; 0 counts). nullopt when the
// directory cannot be examined (missing included) or no name parses.
std::expected<std::optional<std::uint32_t>, ProfileBuildError> max_generation_number(
    const std::filesystem::path& profile_dir);

// The number a new generation takes: the highest plus one, or 1. Fails with
// GenerationOverflow instead of wrapping after 4294967295.
std::expected<std::uint32_t, ProfileBuildError> next_generation_number(
    const std::filesystem::path& profile_dir);

// The path of the highest-numbered generation (1 or more) that is a directory, following
// links; nullopt when there is none or the profile directory does not exist. Of two names with
// one number, the first in directory order stays.
std::expected<std::optional<std::filesystem::path>, platform::OsError> find_latest_generation(
    const std::filesystem::path& profile_dir);

// Where `current` points (a relative target joined onto the profile directory); nullopt when
// there is no `current`. A `current` that is not a symbolic link fails with EINVAL.
std::expected<std::optional<std::filesystem::path>, platform::OsError> read_current_link(
    const std::filesystem::path& profile_dir);

// `target` as a link in `dir` means it: absolute kept, relative joined onto `dir`.
std::filesystem::path resolve_link_target(const std::filesystem::path& dir,
                                          const std::string& target);

}  // namespace tep_nix
