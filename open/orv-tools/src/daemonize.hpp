// daemonize: detaches with two forks and starts a program whose standard output and error go
// to the kernel log; the caller gets the intermediate process's exit status at once.
#pragma once

#include <string>

#include "platform/core/error.hpp"

namespace orv_tools {

// A failure of the detaching itself: its description, then ", errno N" where it has one.
class DaemonizeError final : public platform::VariantError {
 public:
  static DaemonizeError fork_failed(int code);
  static DaemonizeError wait_failed(int code);
  static DaemonizeError chdir_failed(int code);
  static DaemonizeError setsid_failed(int code);
  static DaemonizeError open_dev_null_failed(int code);
  static DaemonizeError redirect_failed(int code);
  static DaemonizeError close_dev_null_failed(int code);

 private:
  static DaemonizeError make(const char* variant, const char* description, int code);
  using VariantError::VariantError;
};

platform::ErrorPtr context_failed_to_daemonize(platform::ErrorPtr error);
platform::ErrorPtr context_failed_to_run_command(platform::ErrorPtr error);

}  // namespace orv_tools
