// Copying a file's bytes from one descriptor to another without passing them through the
// program: in the kernel where it can, by plain reads and writes where it cannot.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "platform/core/error.hpp"

namespace platform {

// Copies everything from the current position of `from` to its end, to the current position
// of `to`. Tries copy_file_range (which the file system may do by sharing blocks), then
// sendfile when the kernel refuses it for this pair (another file system on an old kernel, a
// file system without it), then a read/write loop. EINTR is retried.
// `size`, when known (the st_size of a regular file), is the number of bytes expected from the
// current position: the kernel copy stops there instead of asking for one more to find the
// end, and an expected 0 goes straight to reading, which also finds what a file of /proc holds.
std::expected<void, OsError> copy_contents(int from, int to,
                                           std::optional<std::uint64_t> size = std::nullopt);

}  // namespace platform
