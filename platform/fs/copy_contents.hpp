// Copying a file's bytes from one descriptor to another without passing them through the
// program: in the kernel where it can, by plain reads and writes where it cannot.
#pragma once

#include <expected>

#include "platform/core/error.hpp"

namespace platform {

// Copies everything from the current position of `from` to its end, to the current position
// of `to`. Tries copy_file_range (which the file system may do by sharing blocks), then
// sendfile when the kernel refuses it for this pair (another file system on an old kernel, a
// file system without it), then a read/write loop. EINTR is retried.
std::expected<void, OsError> copy_contents(int from, int to);

}  // namespace platform
