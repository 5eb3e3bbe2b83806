/*
 * Builds the logging configuration in two stages. prepare_logging picks the mode from the firmware
 * version file, takes the log lock and opens the rotating file. set_up_logging installs the
 * resulting subscriber into both process-wide loggers and reports the outcome. The lock is taken
 * before the file is opened and dropped again when opening fails, so only a run that holds the
 * lock writes the file. On the device, every failure falls back to standard-error logging with a
 * reason instead of an error.
 */
#include "tep-log/src/lib/setup.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

#include "open/utils/logturn/src/device_log.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/logger.hpp"
#include "tep-log/src/lib/stderr.hpp"

namespace teplog {

namespace plog = platform::log;

namespace {

// Only existence counts: a successful stat means on the device, whatever the file holds, and a
// stat failure of any kind means off the device.
bool on_device(const std::filesystem::path& firmware_version_file) {
  return platform::stat_path(firmware_version_file).has_value();
}

// The lock, none when another process holds it, or the reason file logging is off.
std::expected<std::optional<platform::FileLock>, std::string> acquire_log_lock(
    const std::filesystem::path& log_file) {
  const std::string prefix = "failed to acquire log lock: ";
  // A path such as "/var/log/tep/" has an empty file name, and appending ".lock" to it would put
  // the lock inside the directory instead of beside a file.
  if (log_file.filename().empty()) return std::unexpected(prefix + "log path has no file name");
  std::filesystem::path lock_path = lock_path_for(log_file);
  // The lock file's directory has to exist before the lock file can be opened in it.
  if (auto made = platform::create_dir_all(lock_path.parent_path(), 0777); !made) {
    return std::unexpected(prefix + made.error().message());
  }
  auto fd = platform::open_lock_file(lock_path);
  if (!fd) return std::unexpected(prefix + fd.error().message());
  // Does not wait: a lock held elsewhere comes back as an empty optional rather than an error, and
  // prepare_logging reports it separately.
  auto lock = platform::try_lock_exclusive(std::move(*fd));
  if (!lock) return std::unexpected(prefix + lock.error().message());
  return std::move(*lock);
}

std::expected<logturn::RotatingFile, std::string> open_log_writer(
    const std::filesystem::path& log_file) {
  const std::string prefix = "failed to open log file: ";
  if (auto made = platform::create_dir_all(log_file.parent_path(), 0777); !made) {
    return std::unexpected(prefix + made.error().message());
  }
  auto file = logturn::open_device_log(log_file);
  // The error is a pointer to a chain of causes, joined with colons into one reason string.
  if (!file) return std::unexpected(prefix + platform::render_colon_chain(*file.error()));
  return std::move(*file);
}

std::shared_ptr<LogSubscriber> stderr_only(plog::Filter environment,
                                           LogSubscriber::StderrOutput output,
                                           StderrWriter writer) {
  // No file: this subscriber writes only through the stderr writer.
  return std::make_shared<LogSubscriber>(std::move(environment), output, std::nullopt,
                                         std::move(writer));
}

std::optional<std::string> filter_from_environment() {
  const char* value = std::getenv(kFilterVariable);
  // A set but empty variable becomes an empty string, which environment_filter treats like an
  // unset one: nothing passes.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

// For example, "/var/log/tep/tep-nix-cli.log" becomes "/var/log/tep/tep-nix-cli.log.lock". The +=
// appends to the last name and does not add a path component.
std::filesystem::path lock_path_for(const std::filesystem::path& log_file) {
  std::filesystem::path lock = log_file;
  lock += ".lock";
  return lock;
}

PreparedLogging prepare_logging(LogSettings settings) {
  // An empty std::function in the settings falls back to the shared, mutex-guarded standard error.
  StderrWriter writer =
      settings.stderr_writer ? std::move(settings.stderr_writer) : StderrWriter(write_stderr);
  plog::Filter environment = environment_filter(settings.log_filter);
  using Output = LogSubscriber::StderrOutput;
  // Off the device there is no lock, no file and no reason, and standard error gets the full
  // format filtered by LOG_FILTER.
  if (!on_device(settings.firmware_version_file)) {
    return {LogGuard::off_device(),
            stderr_only(std::move(environment), Output::kFullThroughEnvironment, std::move(writer)),
            std::nullopt};
  }
  // The lambda moves out of environment and writer, which it captures by reference, so it may run
  // only once; each caller returns its result at once.
  auto disabled = [&](std::string reason) {
    return PreparedLogging{
        LogGuard::on_device(std::nullopt),
        stderr_only(std::move(environment), Output::kPlainThroughWarnings, std::move(writer)),
        std::move(reason)};
  };
  auto lock = acquire_log_lock(settings.log_file);
  if (!lock) return disabled(std::move(lock.error()));
  // The lock call succeeded but returned no lock: another process holds it.
  if (!*lock) return disabled("log lock is already held by another process");
  auto file = open_log_writer(settings.log_file);
  if (!file) {
    lock->reset();  // unlock and close at once: this run does not write the file
    return disabled(std::move(file.error()));
  }
  auto subscriber = std::make_shared<LogSubscriber>(
      std::move(environment), Output::kPlainThroughWarnings, std::move(*file), std::move(writer));
  // The lock moves into the guard, so it stays held for as long as the caller keeps the guard.
  return {LogGuard::on_device(std::move(*lock)), std::move(subscriber), std::nullopt};
}

LogGuard set_up_logging() {
  LogSettings settings;
  settings.log_filter = filter_from_environment();
  PreparedLogging prepared = prepare_logging(std::move(settings));
  try {
    // Both loggers feed the same subscriber, so events and text records share one filter set, one
    // file and one file mutex.
    plog::event_logger().install(std::make_unique<SharedSink>(prepared.subscriber));
    plog::text_logger().install(std::make_unique<SharedSink>(prepared.subscriber));
  } catch (const std::logic_error&) {
    // A logic_error from install becomes a runtime_error whose message depends on the mode.
    throw std::runtime_error(prepared.guard.on_device() ? "failed to set global default subscriber"
                                                        : "Unable to install global subscriber");
  }
  if (prepared.disabled_reason) {
    // Written straight to standard error rather than through the subscriber, so no filter can hide
    // it.
    write_stderr("file logging disabled: " + *prepared.disabled_reason + "\n");
  } else if (prepared.guard.holds_lock()) {
    // kLogFile is the default LogSettings path, which set_up_logging never changes, so it names
    // the file actually opened.
    plog::Field path{"log_path", std::string(kLogFile)};
    plog::event_logger().info(kLogTarget, "file logging initialized", {&path, 1});
  }
  return std::move(prepared.guard);
}

}  // namespace teplog
