// Replacing a whole file so that a reader finds either the old contents or the new ones, never
// a part of the new ones.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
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

// Writes the new contents into the descriptor, in as many pieces as it likes.
using ContentWriter = std::function<std::expected<void, OsError>(int fd)>;

// A missing file, or a regular file with no other name, is replaced: the contents go to a
// temporary file of this call's own beside it ("<target>.tmp.<pid>.<tag>", created afresh with
// mode 0666, the umask applies), which takes the old file's permission bits and owner, is synced
// and renamed over `target`. Two calls at once each write their own file, and the last rename
// leaves a whole file. On failure the temporary file is removed and `target` keeps what it held.
// The call holds a lock (flock) on its temporary file until the rename; before it writes, it
// removes the temporary files of `target` whose lock is free (what calls killed before their
// rename left) and never touches one that a live call holds. Between creating its file and
// locking it, a call holds the lock file "<target>.lock" (made beside it, mode 0666, kept)
// shared, and leftovers are removed only under its exclusive lock, so a file not yet locked is
// not taken for one. No lock is ever waited for (a caller's script may hold the directory or
// the lock file while the call runs): a call that cannot lock the lock file exclusively leaves
// the leftovers to a later one; one that cannot lock it shared creates its file all the same,
// and if a call that removes leftovers takes that file for one, it makes another. On a file
// system without flock nothing is removed.
// Written in place instead, truncated first, so that the file stays the one its names lead to:
// anything else at `target` (a symbolic link, a device, a pipe), a file with hard links, and a
// file whose owner the process cannot give to another file.
std::expected<void, ReplaceError> replace_file(const std::filesystem::path& target,
                                               const ContentWriter& write_contents);
std::expected<void, ReplaceError> replace_file(const std::filesystem::path& target,
                                               std::string_view contents);

}  // namespace platform
