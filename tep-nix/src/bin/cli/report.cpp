#include "tep-nix/src/bin/cli/report.hpp"

#include "platform/log/logger.hpp"
#include "tep-log/src/lib/stderr.hpp"
#include "tep-log/src/lib/subscriber.hpp"

namespace tep_nix::cli {

void report_failure(const teplog::LogGuard& guard, const platform::Error& error) {
  std::string rendering = platform::render_caused_by(error);
  if (!guard.on_device()) {
    teplog::write_stderr("Error: " + rendering + "\n");
    return;
  }
  platform::log::Field field{"error", std::move(rendering)};
  platform::log::event_logger().error(teplog::kDiagnosticTarget, "command failed", {&field, 1});
}

}  // namespace tep_nix::cli
