// Paths inside a directory tree read as if that tree were the root of the file system: a tree
// that will later be mounted elsewhere (a store prepared on a data partition, say) can be
// looked at before the mount, its absolute links landing inside it rather than on the running
// system.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/core/error.hpp"

namespace platform {

// The path, below `root`, that `path` names when `root` is taken as "/": every symbolic link
// on the way (the last component included) is followed, an absolute link target starts again
// at `root`, and ".." never climbs above it. Nothing outside `root` is looked at. ENOENT,
// ENOTDIR or EACCES as the walk meets them; ELOOP after 40 links.
std::expected<std::filesystem::path, OsError> resolve_in_root(const std::filesystem::path& root,
                                                              std::string_view path);

}  // namespace platform
