// Process start-up shared by both programs.
#pragma once

namespace platform {

// Makes sure descriptors 0 to 2 are open (on /dev/null when closed), so that no file opened
// later takes their place; ignores SIGPIPE, so a write to a closed pipe is an error and not a
// signal; puts SIGCHLD back to its default, so that children can be waited for; and turns an
// escaping exception (a fault of the program itself) into its message on stderr and status 101,
// never abort's 134.
void prepare_process();

inline constexpr int kPanicStatus = 101;

// Writes the message of the exception being handled (if any) on stderr and ends the process
// with kPanicStatus. For `catch (...)` blocks at the top of a program.
[[noreturn]] void exit_on_panic();

}  // namespace platform
