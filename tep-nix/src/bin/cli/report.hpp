// The single report of a failed command: off the device one "Error: " line on stderr; on the
// device the ERROR event "command failed" on the diagnostic target, whether file logging is on
// or was disabled.
#pragma once

#include "platform/core/error.hpp"
#include "tep-log/src/lib/log_guard.hpp"

namespace tep_nix::cli {

void report_failure(const teplog::LogGuard& guard, const platform::Error& error);

}  // namespace tep_nix::cli
