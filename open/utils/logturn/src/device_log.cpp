/*
 * Opens the device log at path with the AfterBytes trigger and the keep count from the header,
 * gzip-compressing every rotated file because plain_newest is 0.
 */
#include "open/utils/logturn/src/device_log.hpp"

namespace logturn {

platform::Result<RotatingFile> open_device_log(const std::filesystem::path& path) {
  Compression gzip{.enabled = true, .kind = CompressionKind::Gzip, .plain_newest = 0};
  return RotatingFile::create(path, kRotatedFilesKept, trigger::AfterBytes{kRotateAfterBytes},
                              gzip);
}

}  // namespace logturn
