// run-and-watch: keeps one program running, restarting it three seconds after each exit, and
// forwards SIGTERM, SIGQUIT and SIGINT to it until one of them has arrived and it has ended.
// Also the start of a program shared with daemonize.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/core/error.hpp"

namespace orv_tools {

// Starts `executable` (looked up through PATH when it holds no slash) with `args`, inheriting
// the standard streams, environment and working directory, with an empty signal mask and
// SIGPIPE at its default disposition. The child is not waited for here. A program that cannot
// be started is an error showing the operating-system error, never a child that exits 127.
platform::Result<pid_t> spawn_program(const std::string& executable,
                                      const std::vector<std::string>& args);

// Writes `value` as decimal text, without a newline, to "/proc/{pid}/oom_score_adj".
platform::Result<void> write_oom_score_adj(pid_t pid, int value);

}  // namespace orv_tools
