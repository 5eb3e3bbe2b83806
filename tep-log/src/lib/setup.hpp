// Logging set-up of tep-nix-cli, run once after the command line was parsed and before the
// command. The existence of the firmware version file means the program runs on the device:
// there it takes the log lock without waiting, logs to the rotating log file and shows only
// warnings, errors and diagnostic events on standard error; a run that cannot have the lock or
// the file logs to standard error only and says why. Off the device only standard error is
// used, under the control of `LOG_FILTER`.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tep-log/src/lib/log_guard.hpp"
#include "tep-log/src/lib/subscriber.hpp"

namespace teplog {

inline constexpr std::string_view kFirmwareVersionFile = "/etc/orv_version";
inline constexpr std::string_view kLogFile = "/var/log/tep/tep-nix-cli.log";
inline constexpr std::string_view kLogTarget = "tep_log";
inline constexpr const char* kFilterVariable = "LOG_FILTER";

struct LogSettings {
  std::filesystem::path firmware_version_file{kFirmwareVersionFile};
  std::filesystem::path log_file{kLogFile};
  std::optional<std::string> log_filter;  // none when the variable is unset
  StderrWriter stderr_writer;             // the shared standard error when empty
};

struct PreparedLogging {
  LogGuard guard;
  std::shared_ptr<LogSubscriber> subscriber;
  // On the device: why file logging is off, when it is.
  std::optional<std::string> disabled_reason;
};

// The lock path beside the log file: its name with ".lock" appended.
std::filesystem::path lock_path_for(const std::filesystem::path& log_file);

// Decides the mode, takes the lock and opens the log writer; installs nothing and writes nothing.
PreparedLogging prepare_logging(LogSettings settings);

// Installs the subscriber into the process-wide loggers, writes the "file logging disabled"
// line or logs "file logging initialized", and returns the guard. Runs once per process.
LogGuard set_up_logging();

}  // namespace teplog
