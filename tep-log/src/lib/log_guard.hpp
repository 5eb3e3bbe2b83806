// What the logging set-up hands to the program entry: whether the program runs on the device,
// and there the log lock while file logging is on. The guard keeps the lock until `release`
// (or its destruction), so that no other run writes or rotates the log file meanwhile.
#pragma once

#include <optional>

#include "platform/fs/lock.hpp"

namespace teplog {

class LogGuard {
 public:
  static LogGuard off_device() { return LogGuard(false, std::nullopt); }
  static LogGuard on_device(std::optional<platform::FileLock> lock) {
    return LogGuard(true, std::move(lock));
  }

  bool on_device() const { return on_device_; }
  bool holds_lock() const { return lock_.has_value(); }
  // Unlocks and closes the lock file, when held.
  void release() { lock_.reset(); }

 private:
  LogGuard(bool on_device, std::optional<platform::FileLock> lock)
      : on_device_(on_device), lock_(std::move(lock)) {}

  bool on_device_;
  std::optional<platform::FileLock> lock_;
};

}  // namespace teplog
