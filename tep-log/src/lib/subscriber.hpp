// The log subscriber of tep-nix-cli: one object that receives every record of the process (the
// structured events and the libraries' text records alike) and hands each to its outputs:
//   - the log file (on the device, while file logging is on): full format, through the
//     environment filter or the diagnostic filter;
//   - standard error: on the device the plain format through the warning filter, off the
//     device the full format through the environment filter.
// No output carries colours. A record that cannot be written is lost.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "open/utils/logturn/src/rotating_file.hpp"
#include "platform/log/filter.hpp"
#include "platform/log/logger.hpp"

namespace teplog {

inline constexpr std::string_view kDiagnosticTarget = "tep_nix_cli_diagnostic";

using StderrWriter = std::function<void(std::string_view)>;

// The `LOG_FILTER` directives, each a level or "target=level"; an unset, empty or non-UTF-8
// value, or one without a valid directive, passes nothing. Anything else (a bare target, a
// "/" with a regular expression) is ignored silently.
platform::log::Filter environment_filter(const std::optional<std::string>& spec);

// The diagnostic target, or a target that begins with its name.
bool is_diagnostic(std::string_view target);

// WARN and ERROR of any target, and every diagnostic event.
bool passes_warning_filter(platform::log::Level level, std::string_view target);

class LogSubscriber final : public platform::log::Sink {
 public:
  enum class StderrOutput {
    kFullThroughEnvironment,  // off the device
    kPlainThroughWarnings,    // on the device
  };

  LogSubscriber(platform::log::Filter environment, StderrOutput stderr_output,
                std::optional<logturn::RotatingFile> file, StderrWriter stderr_writer);

  bool enabled(platform::log::Level level, std::string_view target) const noexcept override;
  platform::log::Level max_level() const noexcept override;
  void write(const platform::log::Record& record) noexcept override;

 private:
  bool to_file(const platform::log::Record& record) const;
  bool to_stderr(const platform::log::Record& record) const;

  platform::log::Filter environment_;
  StderrOutput stderr_output_;
  std::mutex file_mutex_;
  std::optional<logturn::RotatingFile> file_;
  StderrWriter stderr_writer_;
};

// Lets several loggers feed one subscriber.
class SharedSink final : public platform::log::Sink {
 public:
  explicit SharedSink(std::shared_ptr<platform::log::Sink> target) : target_(std::move(target)) {}
  bool enabled(platform::log::Level level, std::string_view target) const noexcept override {
    return target_->enabled(level, target);
  }
  platform::log::Level max_level() const noexcept override { return target_->max_level(); }
  void write(const platform::log::Record& record) noexcept override { target_->write(record); }

 private:
  std::shared_ptr<platform::log::Sink> target_;
};

}  // namespace teplog
