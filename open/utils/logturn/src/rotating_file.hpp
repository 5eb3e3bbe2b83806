// A byte writer over one active log file that moves the file aside as it grows or ages.
//
// The active file lives at the base path; at each rotation it becomes "<base>.1", the older
// copies move up by one number, copies beyond `max_rotated` are deleted and the older ones are
// compressed. Every write goes straight to the file (no buffering, no sync of its own). The
// writer is not safe for concurrent use: the caller serialises all calls. Several processes may
// write the same base path: each write holds a shared advisory lock on the sibling lock file
// (see `rotation_lock_path`) and each rotation an exclusive one, so no write lands in a file
// that is being rotated and no file is rotated twice; a writer whose active file was rotated
// away (or removed) by another program reopens the path before its next write.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "open/utils/logturn/src/types.hpp"
#include "platform/core/error.hpp"
#include "platform/fs/fd.hpp"

namespace logturn {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// A moment together with the local calendar fields in force when it was taken.
struct LocalTime {
  std::tm fields{};
  static LocalTime from(std::chrono::system_clock::time_point t);
  static LocalTime from(std::time_t t);
};

// Whether `now` lies in another `period` than `last`, under the calendar rules of each period
// (a clock set back rotates under Hour, Week and Month through a differing field, never under
// Day or Year).
bool period_changed(RotationPeriod period, const LocalTime& last, const LocalTime& now);

// "<base>.rotation.lock": the lock file of the writers of `base_path`.
std::filesystem::path rotation_lock_path(const std::filesystem::path& base_path);

class RotatingFile {
 public:
  // `base_path` must have a directory part and end in a file name. The directory is created
  // (0777, umask applies) when missing. Errors name the failed step and its path; an active
  // file that cannot be opened is an error too.
  static platform::Result<RotatingFile> create(std::filesystem::path base_path,
                                               std::size_t max_rotated, RotationTrigger trigger,
                                               Compression compression,
                                               std::optional<OpenOptions> open_options = {});

  RotatingFile(RotatingFile&&) noexcept = default;
  RotatingFile& operator=(RotatingFile&&) noexcept = default;
  ~RotatingFile() = default;

  // Writes the whole buffer, rotating as the trigger requires. Returns the buffer's length,
  // also when no active file could be opened and the bytes were dropped.
  platform::Result<std::size_t> rotating_file_write(std::string_view bytes);

  // One rotation: the active file becomes number 1.
  platform::Result<void> rotate();

  // The clock of the period trigger; the system clock unless replaced.
  void set_clock(Clock clock) { clock_ = std::move(clock); }

  const std::filesystem::path& base_path() const { return base_path_; }
  bool is_open() const { return file_.valid(); }
  std::size_t written() const { return written_; }
  // The rotated files known to the writer, by ascending index.
  std::vector<RotatedFile> rotated() const;

  // Rotated-file bookkeeping; used by the rotation and exposed for tests.
  platform::Result<void> scan_rotated_files();
  platform::Result<void> remove_stale_duplicates();
  platform::Result<RotatedFile> shift_rotated_file(std::optional<RotatedFile> from);
  platform::Result<void> prune_and_compress_rotated();

 private:
  RotatingFile(std::filesystem::path base_path, std::size_t max_rotated, RotationTrigger trigger,
               Compression compression, std::optional<OpenOptions> open_options);

  // Opens the active file and reads the rotated ones; the caller holds the lock exclusively.
  platform::Result<void> prepare();
  platform::Result<void> ensure_log_dir();
  std::optional<platform::OsError> open_log_file();
  void reset_trigger_state();
  bool active_file_moved() const;
  void reopen_if_moved();
  void hold_lock(int operation);
  platform::Result<void> rotate_locked();
  platform::Result<void> write_active(std::string_view bytes);

  platform::Result<void> write_split(std::size_t limit, std::string_view bytes);
  platform::Result<void> write_lines(std::size_t limit, std::string_view bytes);
  platform::Result<void> write_period(RotationPeriod period, std::string_view bytes);
  platform::Result<void> write_after(std::size_t limit, std::string_view bytes);

  std::filesystem::path base_path_;
  platform::UniqueFd file_;
  std::size_t written_ = 0;
  std::optional<LocalTime> modified_;
  RotationTrigger trigger_;
  Compression compression_;
  std::size_t max_rotated_;
  std::map<std::uint32_t, std::optional<CompressionKind>> rotated_;
  std::optional<OpenOptions> open_options_;
  Clock clock_;
  // None when the lock file cannot be opened: the writer then goes on without locking.
  platform::UniqueFd lock_;
  bool writing_ = false;
};

}  // namespace logturn
