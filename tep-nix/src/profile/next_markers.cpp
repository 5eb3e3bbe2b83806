#include "tep-nix/src/profile/next_markers.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"
#include "tep-nix/src/profile/dir_list.hpp"
#include "tep-nix/src/profile/generations.hpp"

namespace tep_nix {

namespace {

using platform::OsError;

// The version becomes part of a file name inside the profile directory; it must not lead out
// of it.
bool is_file_name_part(std::string_view version) {
  return version.find('/') == std::string_view::npos &&
         version.find('\0') == std::string_view::npos;
}

std::expected<bool, OsError> is_symlink_entry(const std::filesystem::path& dir, const DirEntry& e) {
  if (e.type != DT_UNKNOWN) return e.type == DT_LNK;
  struct stat st {};
  if (::lstat((dir / e.name).c_str(), &st) != 0) return std::unexpected(OsError::last());
  return S_ISLNK(st.st_mode);
}

}  // namespace

bool is_next_marker_name(std::string_view name) {
  return name == "next" || name.starts_with("next.");
}

std::string next_marker_name(std::string_view firmware_version) {
  return "next." + std::string(firmware_version);
}

std::expected<void, OsError> remove_next_markers(const std::filesystem::path& profile_dir,
                                                 std::optional<std::string_view> keep) {
  auto entries = list_dir(profile_dir);
  if (!entries) {
    if (entries.error().code() == ENOENT) return {};
    return std::unexpected(entries.error());
  }
  for (const DirEntry& e : *entries) {
    if (!platform::is_valid_utf8(e.name) || !is_next_marker_name(e.name)) continue;
    if (keep && e.name == *keep) continue;
    auto link = is_symlink_entry(profile_dir, e);
    if (!link) return std::unexpected(link.error());
    if (!*link) continue;
    if (::unlink((profile_dir / e.name).c_str()) != 0 && errno != ENOENT)
      return std::unexpected(OsError::last());
  }
  return {};
}

std::expected<void, OsError> clear_next_markers(const std::filesystem::path& profile_dir) {
  if (auto r = remove_next_markers(profile_dir, std::nullopt); !r) return r;
  return platform::fsync_path(profile_dir);
}

std::expected<void, OsError> stage_next_marker(const std::filesystem::path& profile_dir,
                                               std::uint32_t generation,
                                               std::string_view firmware_version) {
  if (!is_file_name_part(firmware_version)) return std::unexpected(OsError(EINVAL));
  if (auto r = clear_next_markers(profile_dir); !r) return r;
  const std::filesystem::path staging = profile_dir / kNextStagingName;
  if (::unlink(staging.c_str()) != 0 && errno != ENOENT) return std::unexpected(OsError::last());
  if (::symlink(generation_link_name(generation).c_str(), staging.c_str()) != 0)
    return std::unexpected(OsError::last());
  const std::filesystem::path marker = profile_dir / next_marker_name(firmware_version);
  if (::rename(staging.c_str(), marker.c_str()) != 0) return std::unexpected(OsError::last());
  return platform::fsync_path(profile_dir);
}

std::expected<void, OsError> consume_next_marker(const std::filesystem::path& profile_dir,
                                                 std::string_view firmware_version) {
  // No marker can be named so: there is nothing to remove.
  if (!is_file_name_part(firmware_version)) return {};
  const std::filesystem::path marker = profile_dir / next_marker_name(firmware_version);
  if (::unlink(marker.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(OsError::last());
  }
  return platform::fsync_path(profile_dir);
}

}  // namespace tep_nix
