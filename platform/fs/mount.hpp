// Mounting, with errno kept as a value, and the mount table.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.hpp"

namespace platform {

// mount(2) of `source` on `target` with MS_BIND alone: a plain, non-recursive bind mount, no
// file-system type, no data.
std::expected<void, OsError> bind_mount(const std::filesystem::path& source,
                                        const std::filesystem::path& target);

// One mount of /proc/self/mountinfo: its id, its parent's id, its device, the directory of its
// file system that it shows ("/" for the whole file system, the bound directory for a bind
// mount), its mount point and its source (the field after the file-system type, empty when the
// line has none), unescaped as bytes.
struct MountEntry {
  std::uint64_t id = 0;
  std::uint64_t parent = 0;
  dev_t dev = 0;
  std::filesystem::path root;
  std::filesystem::path mount_point;
  std::string source;
};
// The mounts of a mountinfo text in its order; a line that does not parse is left out.
std::vector<MountEntry> parse_mount_table(std::string_view text);
std::expected<std::vector<MountEntry>, OsError> read_mount_table();

// The mount on which a lookup of `path` (absolute, without links, "." or "..") ends, found
// without the kernel's mount id: from the outermost mount on the way, each step goes to the
// child mount whose mount point comes first on the path. A mount stacked on another is its
// child at the same mount point, so it wins; a mount hidden under a later mount on one of its
// parent directories is the child of another mount and is never reached. nullopt when no mount
// of `table` lies on the way.
std::optional<MountEntry> mount_holding(const std::vector<MountEntry>& table,
                                        const std::filesystem::path& path);

// The mount of `table` that holds `path` (resolved, existing): by the mount id of statx, or,
// where the kernel gives none (before Linux 5.8), by `mount_holding` checked against the
// device of `path`. nullopt when `path` cannot be looked at or no such mount is found.
std::optional<MountEntry> mount_of(const std::vector<MountEntry>& table,
                                   const std::filesystem::path& path);

}  // namespace platform
