/*
 * Writes JSON documents through platform::replace_file and reads input files whole. A document is
 * produced as pieces by a PieceWriter, and BufferedOutput gathers them into large writes on the
 * descriptor that replace_file opens. The first failed write is kept and reported by finish(), and
 * the step at which replace_file failed picks the message. Reading grows a string from 8 KiB
 * reads, up to a byte limit.
 */
#include "open/utils/config-migration/src/document.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/replace.hpp"
#include "platform/json/write.hpp"

namespace config_migration {

namespace {

// Used for every failure of replace_file except one at the Create step.
platform::ErrorPtr write_error(const std::filesystem::path& path, platform::ErrorPtr cause) {
  return platform::context("Can't write json to output file " + platform::display_path(path),
                           std::move(cause));
}

// Gathers the writer's pieces into writes of kBufferBytes; the first failed write ends the
// writing, and the pieces after it are dropped.
class BufferedOutput {
 public:
  static constexpr std::size_t kBufferBytes = 64 * 1024;

  explicit BufferedOutput(int fd) : fd_(fd) { buffer_.reserve(kBufferBytes); }

  void put(std::string_view piece) {
    if (failed_) return;
    // Flushing first keeps the order, since the held pieces must reach the file before this one.
    // Example: with 10 bytes held, a 65535-byte piece flushes the 10 and is then buffered, since
    // 65535 is below 65536; a 65536-byte piece is written straight after the flush.
    if (buffer_.size() + piece.size() > kBufferBytes) flush();
    if (piece.size() >= kBufferBytes) {
      write(piece);
    } else {
      buffer_.append(piece);
    }
  }

  // Must come last: it writes what is still held and returns the first write error, if there was
  // one.
  std::expected<void, platform::OsError> finish() {
    flush();
    if (failed_) return std::unexpected(*failed_);
    return {};
  }

 private:
  void flush() {
    write(buffer_);
    buffer_.clear();
  }

  void write(std::string_view data) {
    // Skipping empty data spares a system call when an empty buffer is flushed. Once failed_ is
    // set, nothing more reaches the descriptor.
    if (failed_ || data.empty()) return;
    if (auto w = platform::write_all(fd_, data); !w) failed_ = w.error();
  }

  int fd_;
  std::string buffer_;
  std::optional<platform::OsError> failed_;
};

}  // namespace

platform::Result<void> write_document(const std::filesystem::path& path,
                                      const platform::json::Value& document) {
  return write_document(path,
                        [&document](platform::json::PieceWriter& w) { w.value(document); });
}

platform::Result<void> write_document(
    const std::filesystem::path& path,
    const std::function<void(platform::json::PieceWriter&)>& produce) {
  // The callback runs on the descriptor of the file being replaced, and its result tells
  // replace_file whether the writing succeeded.
  auto replaced = platform::replace_file(path, [&produce](int fd) {
    BufferedOutput out(fd);
    platform::json::PieceWriter writer([&out](std::string_view piece) { out.put(piece); });
    produce(writer);
    return out.finish();
  });
  if (replaced) return {};
  auto cause = platform::share(replaced.error().error);
  // Only a failure at the Create step has its own message; every other step is reported as a write
  // error.
  if (replaced.error().step == platform::ReplaceError::Step::Create) {
    return platform::fail(
        platform::context("Can't create output file " + platform::display_path(path), cause));
  }
  return platform::fail(write_error(path, cause));
}

platform::Result<std::string> read_input_file(const std::filesystem::path& path,
                                              std::size_t max_bytes) {
  auto fd = platform::open_fd(path, O_RDONLY);
  if (!fd) {
    return platform::fail(platform::context("Can't open file " + platform::display_path(path),
                                            platform::share(fd.error())));
  }
  // The reservation below is only a hint. When stat fails, the file is not regular or it reports
  // size 0, the string simply grows as it reads.
  std::string text;
  // Room for the whole file at once: grown piece by piece, the text would take up to twice its
  // size, and three times while it moves.
  if (auto st = platform::stat_fd(fd->get()); st && S_ISREG(st->st_mode) && st->st_size > 0)
    text.reserve(std::min<std::size_t>(static_cast<std::size_t>(st->st_size), max_bytes) + 1);
  // Each read brings at most 8192 bytes, and a result of 0 means end of file.
  char buffer[8192];
  for (;;) {
    auto n = platform::read_some(fd->get(), buffer);
    if (!n) return platform::fail(json_read_error(path, platform::share(n.error())));
    if (*n == 0) return text;
    text.append(buffer, *n);
    // The check follows every append, so a file of exactly max_bytes passes and one byte more
    // fails. With max_bytes 10, an 11-byte file is refused after its first read.
    if (text.size() > max_bytes) {
      return platform::fail(json_read_error(
          path, platform::share(platform::MessageError("file larger than " +
                                                       std::to_string(max_bytes) + " bytes"))));
    }
  }
}

platform::ErrorPtr json_read_error(const std::filesystem::path& path, platform::ErrorPtr cause) {
  return platform::context("Can't read json from file " + platform::display_path(path),
                           std::move(cause));
}

}  // namespace config_migration
