// The device log of both programs: one rotating file that rotates once it holds more than
// 512 KiB, keeping nine gzip-compressed older files.
#pragma once

#include <cstddef>
#include <filesystem>

#include "open/utils/logturn/src/rotating_file.hpp"
#include "platform/core/error.hpp"

namespace logturn {

inline constexpr std::size_t kRotateAfterBytes = 524288;
inline constexpr std::size_t kRotatedFilesKept = 9;

platform::Result<RotatingFile> open_device_log(const std::filesystem::path& path);

}  // namespace logturn
