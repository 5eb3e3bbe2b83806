// The runners every child of the programs goes through. Standard output and standard error are
// drained together from one poll loop, so a child that fills one pipe while the other is being
// waited on never blocks. A run honours the command's time limit (counted from the start to the
// collected exit status): when it passes, the child is killed and reaped and the run fails with
// RunError::TimedOut. A non-zero exit or a death by signal is never an error of a runner.
#pragma once

#include <string>

#include "platform/core/error.hpp"
#include "platform/process/capture.hpp"
#include "platform/process/command.hpp"
#include "platform/process/exit_status.hpp"

namespace platform {

// `stdout` and `stderr` are macros of the C library, hence `out` and `err`.
struct CommandOutput {
  ExitStatus status;
  std::string out;
  std::string err;
};

struct CapturedRun {
  CapturedOutput out;
  CapturedOutput err;
  ExitStatus status;
};

struct StreamedRun {
  std::string out;  // all of standard output, unbounded
  CapturedOutput err;
  ExitStatus status;
};

// Keeps both streams whole. Standard input is inherited. The child is not killed when the run
// ends early with an error (it runs on), except when the time limit passes.
Result<CommandOutput> command_output(const Command& command);

// Keeps the first kCaptureLimit bytes of each stream's lines. Standard input is inherited. The
// child is killed when the run ends early (an error, the time limit, an exception).
Result<CapturedRun> run_command_captured(const Command& command);

// Hands each standard-error line to `on_line` (also the lines beyond the capture's limit), keeps
// the first kCaptureLimit bytes of them and all of standard output. Killed as above.
Result<StreamedRun> run_command_streaming(const Command& command, const LineHandler& on_line);

// summarize_command_output of the stderr capture when it is not empty, else of the stdout one.
std::string captured_run_summary(const CapturedRun& run);

}  // namespace platform
