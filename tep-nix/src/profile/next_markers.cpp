/*
 * Keeps `next.<version>` symbolic links in a profile directory, each naming a generation's
 * `<N>-link` by a relative target. stage_next_marker clears every marker, builds the link under
 * kNextStagingName, renames it to the marker name, and syncs the directory. consume_next_marker
 * removes one version's marker, and clear_next_markers removes all of them. Removal touches only
 * entries with valid UTF-8 marker names that are links; other entries with such names stay.
 */
#include "tep-nix/src/profile/next_markers.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/core/text.hpp"
#include "platform/fs/dir.hpp"
#include "platform/fs/fs.hpp"
#include "tep-nix/src/profile/generations.hpp"

namespace tep_nix {

namespace {

using platform::OsError;

// The listing's d_type is used when the filesystem supplies it. For DT_UNKNOWN, lstat decides
// without following the link.
std::expected<bool, OsError> is_symlink_entry(const std::filesystem::path& dir,
                                              const platform::DirEntry& e) {
  if (e.type != DT_UNKNOWN) return e.type == DT_LNK;
  auto st = platform::lstat_path(dir / e.name);
  if (!st) return std::unexpected(st.error());
  return S_ISLNK(st->st_mode);
}

// unlink(2) where a missing entry is already the wanted outcome.
std::expected<void, OsError> remove_if_present(const std::filesystem::path& p) {
  // ENOENT is success so that an entry removed between listing and unlinking does not fail the
  // loop.
  auto r = platform::remove_file(p);
  if (!r && r.error().code() == ENOENT) return {};
  return r;
}

}  // namespace

// Both the bare name "next" and any "next." name count as markers.
bool is_next_marker_name(std::string_view name) {
  return name == "next" || name.starts_with("next.");
}

std::string next_marker_name(std::string_view firmware_version) {
  return "next." + std::string(firmware_version);
}

bool names_a_marker(std::string_view firmware_version) {
  // The version becomes part of a file name inside the profile directory; it must not lead out
  // of it.
  return firmware_version.find('/') == std::string_view::npos &&
         firmware_version.find('\0') == std::string_view::npos;
}

// A missing profile directory is success. The first error stops the loop, and entries already
// removed stay removed. `keep` spares one exact name.
std::expected<void, OsError> remove_next_markers(const std::filesystem::path& profile_dir,
                                                 std::optional<std::string_view> keep) {
  auto entries = platform::list_dir(profile_dir);
  if (!entries) {
    if (entries.error().code() == ENOENT) return {};
    return std::unexpected(entries.error());
  }
  for (const platform::DirEntry& e : *entries) {
    if (!platform::is_valid_utf8(e.name) || !is_next_marker_name(e.name)) continue;
    if (keep && e.name == *keep) continue;
    auto link = is_symlink_entry(profile_dir, e);
    if (!link) return std::unexpected(link.error());
    // A directory or file with a marker name is left in place.
    if (!*link) continue;
    if (auto r = remove_if_present(profile_dir / e.name); !r) return r;
  }
  return {};
}

std::expected<void, OsError> clear_next_markers(const std::filesystem::path& profile_dir) {
  if (auto r = remove_next_markers(profile_dir, std::nullopt); !r) return r;
  // The sync makes the removals durable before the caller goes on.
  return platform::fsync_path(profile_dir);
}

// An unusable version fails with EINVAL before anything changes. A leftover staging link is
// removed first because symlink(2) will not overwrite. The marker appears in one rename, and the
// final sync makes it durable.
std::expected<void, OsError> stage_next_marker(const std::filesystem::path& profile_dir,
                                               std::uint32_t generation,
                                               std::string_view firmware_version) {
  if (!names_a_marker(firmware_version)) return std::unexpected(OsError(EINVAL));
  if (auto r = clear_next_markers(profile_dir); !r) return r;
  const std::filesystem::path staging = profile_dir / kNextStagingName;
  if (auto r = remove_if_present(staging); !r) return r;
  if (auto r = platform::make_symlink(generation_link_name(generation), staging); !r) return r;
  const std::filesystem::path marker = profile_dir / next_marker_name(firmware_version);
  if (auto r = platform::rename_path(staging, marker); !r) return r;
  return platform::fsync_path(profile_dir);
}

// A missing marker is success with no sync. Only an actual removal is followed by syncing the
// directory.
std::expected<void, OsError> consume_next_marker(const std::filesystem::path& profile_dir,
                                                 std::string_view firmware_version) {
  // No marker can be named so: there is nothing to remove.
  if (!names_a_marker(firmware_version)) return {};
  const std::filesystem::path marker = profile_dir / next_marker_name(firmware_version);
  if (auto r = platform::remove_file(marker); !r) {
    if (r.error().code() == ENOENT) return {};
    return r;
  }
  return platform::fsync_path(profile_dir);
}

}  // namespace tep_nix
