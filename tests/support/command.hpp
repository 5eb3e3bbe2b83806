// Running an independent tool (git, gzip, nix) as the peer a test compares with.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct CommandResult {
  int status = -1;  // the exit status; -1 when it did not exit normally
  std::string out;  // standard output (standard error is left to the test's own)
};

// Runs argv[0] (searched on PATH) with the arguments, optionally in `cwd`.
CommandResult run_command(const std::vector<std::string>& argv,
                          const std::optional<std::string>& cwd = std::nullopt);

// True when `tool` is found on PATH.
bool have_tool(const std::string& tool);

// Sends SIGKILL to every process whose name (/proc/PID/comm, what `pkill -x` and `killall`
// match) is `name`, in one pass as a watchdog does; returns how many it sent it to. The name
// is at most 15 bytes.
int kill_every_process_named(const std::string& name);

}  // namespace test_support
