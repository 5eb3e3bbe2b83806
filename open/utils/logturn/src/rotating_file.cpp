/*
 * Writes bytes to a log file and rotates it by size, line count, calendar period or never, under a
 * flock on a side lock file shared by writers of the same path. A write takes the shared lock and
 * reopens the path if it was moved away. It then dispatches on the trigger variant to a helper
 * that calls rotate at its limit. rotate takes the exclusive lock and, unless another writer
 * already moved the file, removes stale duplicates, rescans, shifts rotated files up one index,
 * reopens the active file, and prunes and compresses. Without an open file, writes are dropped
 * until a later reopen succeeds.
 */
#include "open/utils/logturn/src/rotating_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/lock.hpp"
#include "platform/log/format.hpp"

namespace logturn {

namespace {

// ISO 8601 week number of the calendar fields.
int iso_week(const std::tm& t) {
  char buf[8] = {};
  std::strftime(buf, sizeof buf, "%V", &t);
  return std::atoi(buf);
}

std::size_t count_lines(int fd) {
  std::array<char, 64 * 1024> buf;
  std::size_t lines = 0;
  off_t offset = 0;
  char last = '\n';
  for (;;) {
    auto n = platform::read_some_at(fd, buf, offset);
    if (!n || *n == 0) break;  // a file without read access counts from what was read
    for (std::size_t i = 0; i < *n; ++i) {
      if (buf[i] == '\n') ++lines;
    }
    last = buf[*n - 1];
    offset += static_cast<off_t>(*n);
  }
  // last starts as a newline so an empty file counts zero lines; a final line without a newline
  // still counts, so "a\nb" gives 2.
  if (last != '\n') ++lines;
  return lines;
}

platform::ErrorPtr step_error(const char* step, const std::filesystem::path& path,
                              platform::ErrorPtr cause) {
  return platform::context(std::string(step) + " " + platform::display_path(path),
                           std::move(cause));
}

}  // namespace

std::filesystem::path rotation_lock_path(const std::filesystem::path& base_path) {
  std::filesystem::path lock = base_path;
  lock += ".rotation.lock";
  return lock;
}

LocalTime LocalTime::from(std::chrono::system_clock::time_point t) {
  return from(std::chrono::system_clock::to_time_t(t));
}

LocalTime LocalTime::from(std::time_t t) {
  LocalTime lt;
  localtime_r(&t, &lt.fields);
  return lt;
}

// Hour and Month rotate on any difference, even when the clock goes back. Day and Year rotate only
// when the date moves forward, and Week rotates on a different ISO week or a later year. For
// example, Day rotates from 23:59 on the 3rd to 00:01 on the 4th, but not when the clock is set
// back a day.
bool period_changed(RotationPeriod period, const LocalTime& last, const LocalTime& now) {
  const std::tm& a = last.fields;
  const std::tm& b = now.fields;
  switch (period) {
    case RotationPeriod::Hour:
      return b.tm_hour != a.tm_hour || b.tm_mday != a.tm_mday || b.tm_mon != a.tm_mon ||
             b.tm_year != a.tm_year;
    case RotationPeriod::Day:
      return std::tie(b.tm_year, b.tm_mon, b.tm_mday) > std::tie(a.tm_year, a.tm_mon, a.tm_mday);
    case RotationPeriod::Week:
      return iso_week(b) != iso_week(a) || b.tm_year > a.tm_year;
    case RotationPeriod::Month:
      return b.tm_mon != a.tm_mon || b.tm_year != a.tm_year;
    case RotationPeriod::Year:
      return b.tm_year > a.tm_year;
  }
  return false;
}

RotatingFile::RotatingFile(std::filesystem::path base_path, std::size_t max_rotated,
                           RotationTrigger trigger, Compression compression,
                           std::optional<OpenOptions> open_options)
    : base_path_(std::move(base_path)),
      trigger_(trigger),
      compression_(compression),
      max_rotated_(max_rotated),
      open_options_(open_options),
      // Not std::chrono::system_clock: the armv7 C++ runtime reads it with a 32-bit time_t.
      clock_([] { return platform::log::now().value_or(platform::log::TimePoint{}); }) {}

platform::Result<RotatingFile> RotatingFile::create(std::filesystem::path base_path,
                                                    std::size_t max_rotated,
                                                    RotationTrigger trigger,
                                                    Compression compression,
                                                    std::optional<OpenOptions> open_options) {
  if (auto* split = std::get_if<trigger::SplitAtBytes>(&trigger); split && split->limit == 0) {
    // A zero limit would never let a non-empty write finish.
    return platform::fail(platform::MessageError("BUG: SplitAtBytes limit must be at least 1"));
  }
  std::filesystem::path dir = base_path.parent_path();
  // A path with no parent, such as a bare relative file name, is rejected.
  if (dir.empty()) return platform::fail(platform::MessageError("BUG: Parent path doesn't exist"));
  if (auto made = platform::create_dir_all(dir, 0777); !made) {
    return std::unexpected(
        step_error("cannot create log directory", dir, platform::share(made.error())));
  }
  RotatingFile file(std::move(base_path), max_rotated, trigger, compression, open_options);
  // If the lock file cannot be opened, lock_ stays empty and every hold_lock is a no-op, so this
  // writer runs unlocked.
  if (auto lock = platform::open_lock_file(rotation_lock_path(file.base_path_))) {
    file.lock_ = std::move(*lock);
  }
  // Exclusive: the stale files removed here are, while another writer rotates, the plain twins
  // of its compressed copies, which its rotation deletes itself.
  file.hold_lock(LOCK_EX);
  platform::Result<void> ready = file.prepare();
  // The lock is released before the result is checked, so a failed prepare does not leave it held.
  file.hold_lock(LOCK_UN);
  if (!ready) return std::unexpected(ready.error());
  return file;
}

platform::Result<void> RotatingFile::prepare() {
  std::filesystem::path dir = base_path_.parent_path();
  if (auto r = ensure_log_dir(); !r) {
    return std::unexpected(step_error("cannot prepare log directory", dir, r.error()));
  }
  // ensure_log_dir ignores open errors, so the file is opened again here only to report why it
  // failed.
  if (!file_) {
    auto failed = open_log_file();
    if (failed) {
      return std::unexpected(
          step_error("cannot open log file", base_path_, platform::share(*failed)));
    }
  }
  if (auto r = remove_stale_duplicates(); !r) {
    return std::unexpected(step_error("cannot remove stale rotated files in", dir, r.error()));
  }
  if (auto r = scan_rotated_files(); !r) {
    return std::unexpected(step_error("cannot list rotated files in", dir, r.error()));
  }
  return {};
}

std::vector<RotatedFile> RotatingFile::rotated() const {
  std::vector<RotatedFile> out;
  for (const auto& [index, compression] : rotated_) out.push_back({index, compression});
  return out;
}

// The default flags append and create with mode 0666, which the process umask narrows;
// open_options_ replace both. The old descriptor is dropped before the result is checked, so on
// failure file_ is empty and writes are dropped.
std::optional<platform::OsError> RotatingFile::open_log_file() {
  int flags = O_RDWR | O_APPEND | O_CREAT;
  mode_t mode = 0666;
  if (open_options_) {
    flags = open_options_->flags;
    mode = open_options_->mode;
  }
  auto opened = platform::open_fd(base_path_, flags, mode);
  file_.reset();
  if (!opened) return opened.error();
  file_ = std::move(*opened);
  return std::nullopt;
}

// Derives the trigger counters again from the open file: byte triggers from its size, LineCount by
// counting its lines, and Period from its modification time. Without a file the count is zero. A
// failed fstat gives size 0 or no time, and with no time there is no period rotation until a write
// records one.
void RotatingFile::reset_trigger_state() {
  if (!file_) {
    written_ = 0;
    return;
  }
  struct stat st{};
  bool have_stat = ::fstat(file_.get(), &st) == 0;
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, trigger::SplitAtBytes> ||
                      std::is_same_v<T, trigger::AfterBytes>) {
          written_ = have_stat ? static_cast<std::size_t>(st.st_size) : 0;
        } else if constexpr (std::is_same_v<T, trigger::LineCount>) {
          written_ = count_lines(file_.get());
        } else if constexpr (std::is_same_v<T, trigger::Period>) {
          if (have_stat) {
            modified_ = LocalTime::from(st.st_mtim.tv_sec);
          } else {
            modified_.reset();
          }
        }
      },
      trigger_);
}

// Recreates a vanished directory and rescans, since the rotated files went with it. Reopens the
// active file when the path or the descriptor is missing; open failures are ignored here and show
// up as dropped writes.
platform::Result<void> RotatingFile::ensure_log_dir() {
  std::filesystem::path dir = base_path_.parent_path();
  if (!platform::stat_path(dir)) {
    if (auto made = platform::create_dir_all(dir, 0777); !made) {
      return std::unexpected(platform::share(made.error()));
    }
    if (auto r = scan_rotated_files(); !r) return r;
  }
  if (!platform::stat_path(base_path_) || !file_) {
    (void)open_log_file();
    reset_trigger_state();
  }
  return {};
}

// Whether the path no longer leads to the open file: another process rotated it away, or a
// program moved or removed it.
bool RotatingFile::active_file_moved() const {
  if (!file_) return false;
  auto open_st = platform::stat_fd(file_.get());
  if (!open_st) return false;
  auto path_st = platform::stat_path(base_path_);
  // A path that no longer exists counts as moved; any other stat failure, or a failed fstat,
  // counts as not moved.
  if (!path_st) return path_st.error().code() == ENOENT;
  return open_st->st_dev != path_st->st_dev || open_st->st_ino != path_st->st_ino;
}

// Opens the path again, making its directory first when that went away too; when that fails,
// writes are dropped until the next rotation tries again.
void RotatingFile::reopen_if_moved() {
  if (!active_file_moved()) return;
  file_.reset();
  (void)ensure_log_dir();
}

// flock on the lock file, retried when a signal cuts the wait short; without a lock file the
// writer goes on unlocked.
void RotatingFile::hold_lock(int operation) {
  if (!lock_) return;
  for (auto r = platform::flock_fd(lock_.get(), operation); !r && r.error().code() == EINTR;
       r = platform::flock_fd(lock_.get(), operation)) {
  }
}

platform::Result<void> RotatingFile::write_active(std::string_view bytes) {
  // With no open file or nothing to write, returns success without writing, which is how writes
  // are dropped.
  if (!file_ || bytes.empty()) return {};
  if (auto w = platform::write_all(file_.get(), bytes); !w)
    return std::unexpected(platform::share(w.error()));
  return {};
}

platform::Result<void> RotatingFile::write_split(std::size_t limit, std::string_view bytes) {
  // written_ > limit is tested first so that limit - written_ cannot wrap. Each pass fills the
  // file to the limit and rotates. For example, with limit 100, written_ 90 and 25 bytes, 10 bytes
  // go before the rotation and 15 after, leaving written_ at 15. A file already over the limit
  // gets a zero-byte head and rotates first.
  while (written_ > limit || bytes.size() > limit - written_) {
    std::size_t head = written_ >= limit ? 0 : limit - written_;
    if (auto r = write_active(bytes.substr(0, head)); !r) return r;
    if (auto r = rotate(); !r) return r;
    bytes.remove_prefix(head);
  }
  written_ += bytes.size();
  return write_active(bytes);
}

platform::Result<void> RotatingFile::write_lines(std::size_t limit, std::string_view bytes) {
  // Each complete line is written on its own so that rotation falls right after the limit-th line.
  // A trailing partial line is written uncounted. For example, with limit 2, written_ 1 and
  // "a\nb\nc", "a\n" is written and then rotation runs, "b\n" counts 1, and "c" is written without
  // counting.
  for (auto nl = bytes.find('\n'); nl != std::string_view::npos; nl = bytes.find('\n')) {
    if (auto r = write_active(bytes.substr(0, nl + 1)); !r) return r;
    bytes.remove_prefix(nl + 1);
    ++written_;
    if (written_ >= limit) {
      if (auto r = rotate(); !r) return r;
    }
  }
  return write_active(bytes);
}

platform::Result<void> RotatingFile::write_period(RotationPeriod period, std::string_view bytes) {
  LocalTime now = LocalTime::from(clock_());
  // Without a recorded time there is no rotation, and the time is recorded only after a write
  // succeeds.
  if (modified_ && period_changed(period, *modified_, now)) {
    if (auto r = rotate(); !r) return r;
  }
  if (!file_) return {};
  if (auto r = write_active(bytes); !r) return r;
  modified_ = now;
  return {};
}

platform::Result<void> RotatingFile::write_after(std::size_t limit, std::string_view bytes) {
  // The check runs before the write, so a file can pass the limit by one write. For example, with
  // limit 524288 and written_ 524000, a 1000-byte write lands at 525000 and the next write rotates
  // first.
  if (written_ > limit) {
    if (auto r = rotate(); !r) return r;
  }
  if (auto r = write_active(bytes); !r) return r;
  written_ += bytes.size();
  return {};
}

platform::Result<std::size_t> RotatingFile::rotating_file_write(std::string_view bytes) {
  hold_lock(LOCK_SH);
  // writing_ tells rotate to go back to the shared lock instead of releasing it while this write
  // is still in progress.
  writing_ = true;
  reopen_if_moved();
  platform::Result<void> r = std::visit(
      [&](const auto& t) -> platform::Result<void> {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, trigger::SplitAtBytes>) return write_split(t.limit, bytes);
        if constexpr (std::is_same_v<T, trigger::LineCount>) return write_lines(t.limit, bytes);
        if constexpr (std::is_same_v<T, trigger::Period>) return write_period(t.period, bytes);
        if constexpr (std::is_same_v<T, trigger::AfterBytes>) return write_after(t.limit, bytes);
        if constexpr (std::is_same_v<T, trigger::Never>) return write_active(bytes);
      },
      trigger_);
  writing_ = false;
  hold_lock(LOCK_UN);
  if (!r) return std::unexpected(r.error());
  return bytes.size();
}

platform::Result<void> RotatingFile::rotate() {
  hold_lock(LOCK_EX);
  // Another writer may have rotated while this one waited: its rotation stands for this one.
  platform::Result<void> r;
  if (active_file_moved()) {
    reopen_if_moved();
  } else {
    r = rotate_locked();
  }
  hold_lock(writing_ ? LOCK_SH : LOCK_UN);
  return r;
}

platform::Result<void> RotatingFile::rotate_locked() {
  if (auto r = ensure_log_dir(); !r) return r;
  if (auto r = remove_stale_duplicates(); !r) return r;
  if (auto r = scan_rotated_files(); !r) return r;
  // The descriptor is closed before the active file is renamed to index 1 and reopened at the base
  // path afterwards; an open failure leaves writes dropped until the next reopen.
  file_.reset();
  auto newest = shift_rotated_file(std::nullopt);
  if (!newest) return std::unexpected(newest.error());
  // Only the deepest index reached by the shift is new; shift_rotated_file already updated the
  // others in place.
  rotated_.emplace(newest->index, newest->compression);
  (void)open_log_file();
  written_ = 0;
  return prune_and_compress_rotated();
}

}  // namespace logturn
