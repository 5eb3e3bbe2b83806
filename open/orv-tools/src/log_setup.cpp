#include "open/orv-tools/src/log_setup.hpp"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "open/utils/logturn/src/device_log.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/format.hpp"
#include "platform/log/logger.hpp"

namespace orv_tools {

namespace {

namespace plog = platform::log;

// Structured events in the rotating file, one write per event, under the writer's mutex.
class FileEventSink final : public plog::Sink {
 public:
  FileEventSink(logturn::RotatingFile file, plog::Level level)
      : file_(std::move(file)), level_(level) {}

  bool enabled(plog::Level level, std::string_view) const noexcept override {
    return plog::passes(level, level_);
  }
  plog::Level max_level() const noexcept override { return level_; }

  void write(const plog::Record& record) noexcept override {
    try {
      std::string line = plog::format_full(record, plog::now());
      std::lock_guard lock(mutex_);
      (void)file_.rotating_file_write(line);  // a record that cannot be written is lost
    } catch (...) {
    }
  }

 private:
  std::mutex mutex_;
  logturn::RotatingFile file_;
  plog::Level level_;
};

void install_stderr_sink(plog::Filter filter) {
  bool colours = plog::stderr_colours(std::getenv("LOG_STYLE"));
  plog::text_logger().install(std::make_unique<plog::StderrSink>(std::move(filter), colours));
}

// The stderr sink of a run without --log-to-file, configured from the environment.
void install_environment_sink(plog::Level level) {
  plog::Filter filter;
  if (const char* spec = std::getenv("LOG_FILTER")) {
    plog::FilterSpec parsed = plog::parse_filter_spec(spec);
    for (const std::string& w : parsed.warnings) {
      (void)platform::write_all(STDERR_FILENO, "warning: " + w + ", ignoring it\n");
    }
    filter = plog::Filter(parsed);
  }
  filter.set_default_level(level);
  install_stderr_sink(std::move(filter));
}

// A run that asked for the log file but cannot have it: --log-to-file keeps LOG_FILTER out of
// play, and -q silences the notice as it silences every record. The text records that the file
// run drops (the steps of copy, the notes of the configuration commands) stay dropped; only the
// failure report is shown, as nothing else would tell why the run failed.
void fall_back_to_stderr(plog::Level level, const platform::Error& why) {
  if (level != plog::Level::Off) {
    (void)platform::write_all(STDERR_FILENO,
                              "file logging disabled: " + platform::render_colon_chain(why) + "\n");
  }
  plog::Filter filter;
  filter.set_default_level(level == plog::Level::Off ? level : plog::Level::Error);
  install_stderr_sink(std::move(filter));
}

}  // namespace

plog::Level run_level(bool quiet, bool verbose) {
  if (quiet) return plog::Level::Off;
  return verbose ? plog::Level::Debug : plog::Level::Info;
}

void init_logging(bool log_to_file, bool quiet, bool verbose) {
  plog::Level level = run_level(quiet, verbose);
  if (!log_to_file) {
    install_environment_sink(level);
    return;
  }
  auto file = logturn::open_device_log(kLogPath);
  if (!file) {
    fall_back_to_stderr(level, *file.error());
    return;
  }
  plog::event_logger().install(std::make_unique<FileEventSink>(std::move(*file), level));
}

}  // namespace orv_tools
