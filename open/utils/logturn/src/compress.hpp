// Compression of a rotated file into its ".gz" or ".zst" twin.
#pragma once

#include <filesystem>

#include "open/utils/logturn/src/types.hpp"
#include "platform/core/error.hpp"

namespace logturn {

// Streams `source` through the compressor into `target`. The stream is built under a temporary
// name and renamed to `target` only once it is complete and on disk, so `target` is never a
// torn stream; on failure the temporary file is removed. `source` is left in place.
//   Gzip: one member, header 1f 8b 08 00 00000000 00 ff (no name, time 0, OS unspecified),
//         deflate level 6.
//   Zstd: one frame at level 3.
platform::Result<void> compress_file(const std::filesystem::path& source,
                                     const std::filesystem::path& target, CompressionKind kind);

}  // namespace logturn
