// Process-level system calls with errno kept as a value, as platform/fs keeps it for files.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <expected>
#include <filesystem>

#include "platform/core/error.hpp"

namespace platform {

// fork(2): 0 in the child, the child's id in the parent. Flushing buffered output first is the
// caller's (it must not be written twice).
std::expected<pid_t, OsError> fork_process();

// waitpid(2) for `pid` to end, retried on EINTR: its raw wait status.
std::expected<int, OsError> wait_for_exit(pid_t pid);

// waitid(2) with WNOWAIT, retried on EINTR: returns once `pid` has ended, leaving it unreaped.
std::expected<void, OsError> wait_for_exit_unreaped(pid_t pid);

// nanosleep(2) for `duration`, resumed after a signal.
std::expected<void, OsError> sleep_for(timespec duration);

// sigaction(2) putting back the default disposition of `signal`.
std::expected<void, OsError> default_signal_action(int signal);

// chdir(2).
std::expected<void, OsError> change_dir(const std::filesystem::path& dir);

// setsid(2).
std::expected<void, OsError> new_session();

}  // namespace platform
