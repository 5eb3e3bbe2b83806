/*
 * Serializes writes to file descriptor 2 behind one function-local mutex, created on first use, so
 * concurrent writers never interleave.
 */
#include "tep-log/src/lib/stderr.hpp"

#include <unistd.h>

#include <mutex>

#include "platform/fs/fs.hpp"
#include "platform/log/logger.hpp"

namespace teplog {

namespace {

std::mutex& stderr_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void write_stderr(std::string_view text) noexcept {
  std::lock_guard lock(stderr_mutex());
  (void)platform::write_all(STDERR_FILENO, text);
}

}  // namespace teplog
