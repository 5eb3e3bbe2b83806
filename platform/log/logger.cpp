/*
 * Holds the two process-wide loggers and the standard-error sink. Each logger forwards to the
 * single sink installed into it. Logger::log calls enabled first, so no Record is built when there
 * is no sink or when level and target are rejected. The sink then checks the whole record, regex
 * included, before it formats and writes it.
 */
#include "platform/log/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/fs/fs.hpp"
#include "platform/log/format.hpp"

namespace platform::log {

void Logger::install(std::unique_ptr<Sink> sink) {
  // The first sink stays in place when this throws.
  if (sink_ != nullptr) throw std::logic_error("BUG: a log sink is already installed");
  sink_ = std::move(sink);
}

Level Logger::max_level() const noexcept {
  return sink_ == nullptr ? Level::Off : sink_->max_level();
}

bool Logger::enabled(Level level, std::string_view target) const noexcept {
  return sink_ != nullptr && sink_->enabled(level, target);
}

void Logger::log(Level level, std::string_view target, std::string_view message,
                 std::span<const Field> fields) noexcept {
  if (!enabled(level, target)) return;
  sink_->write(Record{level, target, message, fields});
}

Logger& text_logger() {
  // A function-local static is created on the first call, so each logger exists from its first use
  // onward.
  static Logger logger;
  return logger;
}

Logger& event_logger() {
  static Logger logger;
  return logger;
}

namespace {

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

bool env_is(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, value) == 0;
}

}  // namespace

bool stderr_colours(const char* style) {
  // "always" and "never" decide even when standard error is no terminal.
  if (style != nullptr && std::strcmp(style, "always") == 0) return true;
  if (style != nullptr && std::strcmp(style, "never") == 0) return false;
  if (env_set("NO_COLOR")) return false;
  // Colour codes are for a terminal only: a forced switch does not put them into a file or pipe.
  if (isatty(STDERR_FILENO) != 1) return false;
  // Any non-empty value other than "0" forces colours, but only on a terminal, because of the
  // check above.
  if (env_set("CLICOLOR_FORCE") && !env_is("CLICOLOR_FORCE", "0")) return true;
  if (env_is("CLICOLOR", "0")) return false;
  return env_set("TERM") && !env_is("TERM", "dumb");
}

bool StderrSink::enabled(Level level, std::string_view target) const noexcept {
  return filter_.enabled(level, target);
}

Level StderrSink::max_level() const noexcept { return filter_.max_level(); }

void StderrSink::write(const Record& record) noexcept {
  try {
    // The regex, which enabled does not check, is applied here. A clock that cannot be read gives
    // the unknown-time stamp.
    if (!filter_.passes(record)) return;
    (void)platform::write_all(STDERR_FILENO, format_bracketed(record, now(), colours_));
  } catch (...) {
    // Out of memory or a regular-expression failure: the record is lost.
  }
}

}  // namespace platform::log
