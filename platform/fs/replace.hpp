// Replacing a whole file so that a reader finds either the old contents or the new ones, never
// a part of the new ones.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/core/error.hpp"

namespace platform {

struct ReplaceError {
  enum class Step {
    Create,  // the file (or its temporary twin) could not be created
    Write,   // writing, syncing or renaming it failed
  };
  Step step;
  OsError error;
};

// A regular file, or a missing one, is replaced: `contents` go to "<target>.tmp" beside it
// (created afresh, mode 0666, the umask applies), which is synced and renamed over `target`;
// on failure the temporary file is removed and `target` keeps what it held. Anything else at
// `target` (a symbolic link, a device, a pipe) is written in place, truncated first.
std::expected<void, ReplaceError> replace_file(const std::filesystem::path& target,
                                               std::string_view contents);

}  // namespace platform
