/*
 * Implements the filters and the sink that routes each record to the file and to standard error.
 * enabled is a pre-check on level and target that must accept everything write would send to at
 * least one output. write then decides each output separately through to_file and to_stderr and
 * formats the record for each output.
 */
#include "tep-log/src/lib/subscriber.hpp"

#include "platform/core/text.hpp"
#include "platform/log/format.hpp"

namespace teplog {

namespace plog = platform::log;

plog::Filter environment_filter(const std::optional<std::string>& spec) {
  // An unset or non-UTF-8 value gives a default Filter, which passes nothing.
  if (!spec || !platform::is_valid_utf8(*spec)) return plog::Filter();
  return plog::Filter(plog::parse_level_directives(*spec));
}

// A prefix match, so "tep_nix_cli_diagnostic_x" counts as diagnostic too.
bool is_diagnostic(std::string_view target) { return target.starts_with(kDiagnosticTarget); }

bool passes_warning_filter(plog::Level level, std::string_view target) {
  return level == plog::Level::Error || level == plog::Level::Warn || is_diagnostic(target);
}

LogSubscriber::LogSubscriber(plog::Filter environment, StderrOutput stderr_output,
                             std::optional<logturn::RotatingFile> file, StderrWriter stderr_writer)
    : environment_(std::move(environment)),
      stderr_output_(stderr_output),
      file_(std::move(file)),
      stderr_writer_(std::move(stderr_writer)) {}

bool LogSubscriber::enabled(plog::Level level, std::string_view target) const noexcept {
  try {
    // The file test comes first: with a file open, anything the environment filter or the
    // diagnostic filter passes is enabled, even if standard error would reject it.
    if (file_ && (environment_.enabled(level, target) || is_diagnostic(target))) return true;
    if (stderr_output_ == StderrOutput::kPlainThroughWarnings) {
      return passes_warning_filter(level, target);
    }
    // Any exception from the filter turns into false below, because this function is noexcept.
    return environment_.enabled(level, target);
  } catch (...) {
    return false;
  }
}

plog::Level LogSubscriber::max_level() const noexcept {
  // Diagnostic events pass at every level on the device.
  if (stderr_output_ == StderrOutput::kPlainThroughWarnings) return plog::Level::Trace;
  return environment_.max_level();
}

bool LogSubscriber::to_file(const plog::Record& record) const {
  return file_ && (environment_.passes(record) || is_diagnostic(record.target));
}

bool LogSubscriber::to_stderr(const plog::Record& record) const {
  if (stderr_output_ == StderrOutput::kPlainThroughWarnings) {
    return passes_warning_filter(record.level, record.target);
  }
  return environment_.passes(record);
}

void LogSubscriber::write(const plog::Record& record) noexcept {
  try {
    if (to_file(record)) {
      // Formatting happens before the mutex is taken, so the lock covers only the write. Each
      // output reads the clock separately, so the file and standard error can show different
      // timestamps.
      std::string line = plog::format_full(record, plog::now());
      std::lock_guard lock(file_mutex_);
      (void)file_->rotating_file_write(line);  // a record the file cannot take is lost
    }
    if (to_stderr(record)) {
      // The stderr writer runs outside file_mutex_ and does its own serializing.
      stderr_writer_(stderr_output_ == StderrOutput::kPlainThroughWarnings
                         ? plog::format_plain(record)
                         : plog::format_full(record, plog::now()));
    }
  } catch (...) {
    // Out of memory or a failing regular expression: the record is lost.
  }
}

}  // namespace teplog
