// `next` markers: symbolic links `next.<firmware version>` -> `<N>-link` that stage generation
// N for the next boot of that firmware version. The plain name `next` is accepted as a marker
// and removed with the others, never written. Callers hold the profile lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace tep_nix {

inline constexpr std::string_view kNextStagingName = ".next.tmp";

// Exactly "next", or any name that begins with "next." ("next." itself included).
bool is_next_marker_name(std::string_view name);

// "next." followed by the firmware version.
std::string next_marker_name(std::string_view firmware_version);

// Whether `next.<version>` is one file name in the profile directory: false for a version with
// '/' or NUL, which names no marker.
bool names_a_marker(std::string_view firmware_version);

// Deletes every next marker that is a symbolic link, except `keep`. Markers of any other type
// stay. A missing profile directory is success. The directory is not synced.
std::expected<void, platform::OsError> remove_next_markers(const std::filesystem::path& profile_dir,
                                                           std::optional<std::string_view> keep);

// remove_next_markers with nothing kept, then a sync of the profile directory (also when
// nothing was removed).
std::expected<void, platform::OsError> clear_next_markers(const std::filesystem::path& profile_dir);

// Clears the markers, then makes `next.<version>` a link to the relative `<N>-link`, staged as
// `.next.tmp` and renamed into place, and syncs the directory. A version that cannot be one
// file name part ('/' or NUL in it) fails with EINVAL before anything is touched.
std::expected<void, platform::OsError> stage_next_marker(const std::filesystem::path& profile_dir,
                                                         std::uint32_t generation,
                                                         std::string_view firmware_version);

// Removes `next.<version>` after its generation was activated and syncs the directory; a
// marker already gone is success without a sync, and so is a version with '/' or NUL, which
// names no marker.
std::expected<void, platform::OsError> consume_next_marker(const std::filesystem::path& profile_dir,
                                                           std::string_view firmware_version);

}  // namespace tep_nix
