/*
 * Renders the error with its cause chain and escapes control characters. Off the device it writes
 * the result as one "Error: " line to stderr; on the device it logs the result as the single
 * "error" field of an error event.
 */
#include "tep-nix/src/bin/cli/report.hpp"

#include "platform/core/text.hpp"
#include "platform/log/logger.hpp"
#include "tep-log/src/lib/stderr.hpp"
#include "tep-log/src/lib/subscriber.hpp"

namespace tep_nix::cli {

void report_failure(const teplog::LogGuard& guard, const platform::Error& error) {
  // Values in the messages (paths, URLs, names) cannot rewrite the terminal.
  std::string rendering = platform::escape_controls(platform::render_caused_by(error), true);
  if (!guard.on_device()) {
    teplog::write_stderr("Error: " + rendering + "\n");
    return;
  }
  platform::log::Field field{"error", std::move(rendering)};
  platform::log::event_logger().error(teplog::kDiagnosticTarget, "command failed", {&field, 1});
}

}  // namespace tep_nix::cli
