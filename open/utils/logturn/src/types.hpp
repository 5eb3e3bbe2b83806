// Settings and bookkeeping values of the rotating log writer.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace logturn {

enum class CompressionKind { Gzip, Zstd };

// ".gz" or ".zst".
std::string_view extension(CompressionKind kind);

struct Compression {
  bool enabled = false;
  CompressionKind kind = CompressionKind::Gzip;
  // The number of newest rotated files left uncompressed.
  unsigned plain_newest = 0;
};

enum class RotationPeriod { Hour, Day, Week, Month, Year };

namespace trigger {
// The active file never passes the limit: a write that would pass it is split at the limit.
struct SplitAtBytes {
  std::size_t limit = 1;
};
// Rotation right after the newline that brings the file's line count to the limit.
struct LineCount {
  std::size_t limit = 0;
};
// Rotation before a write whose local calendar period differs from that of the last write.
struct Period {
  RotationPeriod period = RotationPeriod::Day;
};
// Rotation before a write when the active file already holds more than the limit.
struct AfterBytes {
  std::size_t limit = 0;
};
struct Never {};
}  // namespace trigger

using RotationTrigger = std::variant<trigger::SplitAtBytes, trigger::LineCount, trigger::Period,
                                     trigger::AfterBytes, trigger::Never>;

// A rotated copy of the log file: number 1 is the newest.
struct RotatedFile {
  std::uint32_t index = 0;
  std::optional<CompressionKind> compression;
  bool operator==(const RotatedFile&) const = default;
};

// How the active file is opened: flags for open(2) (O_CLOEXEC is always added) and the
// permission bits of a created file.
struct OpenOptions {
  int flags = 0;
  mode_t mode = 0666;
};

}  // namespace logturn
