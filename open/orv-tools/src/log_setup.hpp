// The logging set-up of orv-tools: exactly one sink per run.
//   without --log-to-file: text records on stderr, filtered by LOG_FILTER (whose bare level is
//     replaced by the run's level) and coloured after LOG_STYLE; structured events are dropped;
//   with --log-to-file: structured events in the rotating file kLogPath, filtered by the run's
//     level alone; text records are dropped.
// Text records go to platform::log::text_logger(), structured events to
// platform::log::event_logger().
#pragma once

#include "platform/log/record.hpp"

namespace orv_tools {

inline constexpr const char* kLogPath = "/var/log/orv-tools/orv-tools.log";

// INFO, DEBUG with `verbose`, nothing with `quiet` (which wins).
platform::log::Level run_level(bool quiet, bool verbose);

// Runs once, before the first record. When the log file cannot be set up, says so on stderr and
// goes on with a stderr sink that shows only the failure report, so that the subcommand still
// runs.
void init_logging(bool log_to_file, bool quiet, bool verbose);

}  // namespace orv_tools
