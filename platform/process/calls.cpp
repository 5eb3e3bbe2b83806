/*
 * Wrappers over process system calls that return errno as an OsError instead of leaving it in the
 * global. The blocking waits and the sleep are retried while a signal interrupts them; any other
 * failure returns at once.
 */
#include "platform/process/calls.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/fs.hpp"

namespace platform {

namespace {

std::unexpected<OsError> last_error() { return std::unexpected(OsError::last()); }

}  // namespace

std::expected<pid_t, OsError> fork_process() {
  pid_t pid = ::fork();
  if (pid < 0) return last_error();
  return pid;
}

std::expected<int, OsError> wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return last_error();
  }
  return status;
}

std::expected<void, OsError> wait_for_exit_unreaped(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

std::expected<void, OsError> sleep_for(timespec duration) {
  // nanosleep writes the unslept remainder back into `duration`, so a retry after EINTR sleeps
  // only what is left.
  while (::nanosleep(&duration, &duration) < 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

std::expected<void, OsError> default_signal_action(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  if (::sigaction(signal, &action, nullptr) < 0) return last_error();
  return {};
}

std::expected<void, OsError> change_dir(const std::filesystem::path& dir) {
  // chdir would read the path only up to an embedded NUL, so such a path is refused with EINVAL.
  if (holds_nul(dir.native())) return std::unexpected(OsError(EINVAL));
  if (::chdir(dir.c_str()) < 0) return last_error();
  return {};
}

std::expected<void, OsError> new_session() {
  if (::setsid() < 0) return last_error();
  return {};
}

}  // namespace platform
