// Durable file replacement: after a crash the target holds its old or its new contents, never a
// mixture, and once the call returned success the new contents and directory entry are on disk.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/fs/fs.hpp"
#include "tep-nix/src/fs_sync/registry_write_error.hpp"

namespace tep_nix {

// The temporary path of `target` for the extension `ext` ("json.tmp" or "conf.tmp"): the file
// name's extension (from its last '.' that is not its first character) replaced by "." + ext,
// else "." + ext appended. A path without a file name is returned unchanged.
std::filesystem::path temp_path_for(const std::filesystem::path& target, std::string_view ext);

// Makes directories that a command created durable: syncs the parent of each one (a new
// directory is only an entry in its parent until that parent is synced).
std::expected<void, platform::OsError> sync_parents_of(
    const std::vector<std::filesystem::path>& made);

// Writes `contents` to `temp` (0666, truncated), syncs it, renames it over `target` and syncs
// the target's directory. Missing directories of the chain are created first, and the parent
// of each one made is synced. A bare file name syncs the current directory. Every failure is
// RegistryWriteError::Write naming the target.
std::expected<void, RegistryWriteError> write_file_atomically(const std::filesystem::path& target,
                                                              const std::filesystem::path& temp,
                                                              std::string_view contents);

std::expected<void, RegistryWriteError> write_json_atomically(const std::filesystem::path& target,
                                                              std::string_view contents);

using platform::fsync_path;

}  // namespace tep_nix
