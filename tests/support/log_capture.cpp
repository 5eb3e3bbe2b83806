/*
 * Captures records from the process-wide text logger. A sink that accepts every level and target
 * copies each record into owned strings under a mutex. sink() creates it and installs it into the
 * logger on its first call. LogCapture and target_message_log read from it.
 */
#include "tests/support/log_capture.hpp"

#include <memory>
#include <mutex>

namespace test_support {

namespace {

class CaptureSink final : public platform::log::Sink {
 public:
  // Accepting every target up to Trace means these checks turn no record away.
  bool enabled(platform::log::Level, std::string_view) const noexcept override { return true; }
  platform::log::Level max_level() const noexcept override { return platform::log::Level::Trace; }
  void write(const platform::log::Record& r) noexcept override {
    // The target, message and fields are copied into owned strings, so the captured record
    // outlives the Record passed in.
    CapturedRecord c{r.level, std::string(r.target), std::string(r.message), {}};
    for (const auto& f : r.fields) c.fields.emplace_back(f.name, f.value);
    std::lock_guard lock(mutex);
    records.push_back(std::move(c));
  }
  std::mutex mutex;
  std::vector<CapturedRecord> records;
};

CaptureSink& sink() {
  // A function-local static runs this installer exactly once, even across threads. The logger owns
  // the sink, and the raw pointer stays valid because that ownership lasts for the process.
  static CaptureSink* s = [] {
    auto owned = std::make_unique<CaptureSink>();
    CaptureSink* raw = owned.get();
    platform::log::text_logger().install(std::move(owned));
    return raw;
  }();
  return *s;
}

}  // namespace

std::string level_target_message(const CapturedRecord& r, bool with_fields) {
  std::string line =
      std::string(platform::log::level_name(r.level)) + " " + r.target + ": " + r.message;
  if (with_fields)
    for (const auto& [k, v] : r.fields) line += " " + k + "=" + v;
  return line;
}

std::vector<CapturedRecord>& LogCapture::records() { return sink().records; }

std::vector<CapturedRecord> LogCapture::take() {
  CaptureSink& s = sink();
  std::lock_guard lock(s.mutex);
  // Swaps in an empty vector under the lock, so a record is either returned now or kept for the
  // next take.
  return std::exchange(s.records, {});
}

std::vector<std::string>& target_message_log() {
  static std::vector<std::string> lines;
  // Each call appends only the records not yet taken, so records that another take() has already
  // removed never show up here.
  for (const auto& r : text_log_capture().take()) lines.push_back(r.target + ": " + r.message);
  return lines;
}

LogCapture& text_log_capture() {
  static LogCapture capture;
  // Installs the sink before the caller logs anything; earlier records are not captured.
  sink();
  return capture;
}

}  // namespace test_support
