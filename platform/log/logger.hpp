// Loggers and sinks. A logger forwards records to the one sink installed into it; before that,
// and when the sink's filter says so, records are dropped without being formatted. Sinks never
// throw and never fail the program: a record that cannot be written is lost.
//
//   auto& log = platform::log::text_logger();
//   log.info("orv_tools::copy", "Copying file");
//   if (log.enabled(Level::Error, "orv_tools")) log.error("orv_tools", render(err));
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "platform/log/filter.hpp"
#include "platform/log/record.hpp"

namespace platform::log {

class Sink {
 public:
  virtual ~Sink() = default;
  // Level and target only: lets callers skip building a record that would be dropped.
  virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
  // The most verbose level that can pass (Off: nothing passes).
  virtual Level max_level() const noexcept = 0;
  virtual void write(const Record& record) noexcept = 0;
};

class Logger {
 public:
  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Installs the sink. A logger takes one sink for its whole life; a second installation is
  // a fault of the program and panics.
  void install(std::unique_ptr<Sink> sink);
  bool installed() const { return sink_ != nullptr; }

  Level max_level() const noexcept;
  bool enabled(Level level, std::string_view target) const noexcept;

  void log(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields = {}) noexcept;
  void error(std::string_view target, std::string_view message, std::span<const Field> fields = {}) noexcept {
    log(Level::Error, target, message, fields);
  }
  void warn(std::string_view target, std::string_view message, std::span<const Field> fields = {}) noexcept {
    log(Level::Warn, target, message, fields);
  }
  void info(std::string_view target, std::string_view message, std::span<const Field> fields = {}) noexcept {
    log(Level::Info, target, message, fields);
  }
  void debug(std::string_view target, std::string_view message, std::span<const Field> fields = {}) noexcept {
    log(Level::Debug, target, message, fields);
  }
  void trace(std::string_view target, std::string_view message, std::span<const Field> fields = {}) noexcept {
    log(Level::Trace, target, message, fields);
  }

 private:
  std::unique_ptr<Sink> sink_;
};

// The process-wide loggers: text records (step lines, reports, the failure report) and
// structured events. A program installs a sink into the ones it uses, once, before the first
// record; records sent to a logger without a sink are dropped.
Logger& text_logger();
Logger& event_logger();

// Whether records on standard error get colours, from a `LOG_STYLE`-like setting: exactly
// "always" or "never" decide; anything else (or none) is automatic: only on a terminal, and
// only when NO_COLOR, CLICOLOR, CLICOLOR_FORCE and TERM allow it.
bool stderr_colours(const char* style);

// Text records on standard error in the bracketed format, through a filter. Each record is
// one write call, so that a record stays whole on a pipe or on the kernel log.
class StderrSink final : public Sink {
 public:
  StderrSink(Filter filter, bool colours) : filter_(std::move(filter)), colours_(colours) {}
  bool enabled(Level level, std::string_view target) const noexcept override;
  Level max_level() const noexcept override;
  void write(const Record& record) noexcept override;

 private:
  Filter filter_;
  bool colours_;
};

}  // namespace platform::log
