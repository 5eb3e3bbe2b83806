#include "open/orv-tools/src/daemonize.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "open/orv-tools/src/subcommands.hpp"
#include "open/orv-tools/src/process.hpp"
#include "platform/core/text.hpp"
#include "platform/fs/fd.hpp"

namespace orv_tools {

using platform::ErrorPtr;
using platform::OsError;
using platform::Result;
using platform::UniqueFd;

namespace {

constexpr const char* kKernelLog = "/dev/kmsg";
constexpr mode_t kDaemonUmask = 027;

std::unexpected<ErrorPtr> detach_failure(DaemonizeError e) {
  return std::unexpected(context_failed_to_daemonize(std::make_shared<const DaemonizeError>(std::move(e))));
}

// Opens `path` close-on-exec at a descriptor above the standard ones, so that connecting the
// standard streams can never overwrite it, even when the caller started us with one closed.
Result<UniqueFd> open_above_stdio(const char* path, int flags) {
  UniqueFd fd(::open(path, flags | O_CLOEXEC));
  if (!fd) return platform::fail<OsError>(errno);
  if (fd.get() > STDERR_FILENO) return fd;
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!moved) return platform::fail<OsError>(errno);
  return moved;
}

pid_t fork_flushed() {
  // Buffered output must not be written twice, once by each process.
  std::fflush(nullptr);
  return ::fork();
}

// The status the caller ends with: the intermediate's exit status, 1 when it was killed.
Result<int> status_of_intermediate(pid_t intermediate) {
  int status = 0;
  while (::waitpid(intermediate, &status, 0) < 0) {
    if (errno != EINTR) return detach_failure(DaemonizeError::wait_failed(errno));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Runs in the detached process: stdin from /dev/null, stdout and stderr to the kernel log.
Result<void> connect_standard_streams(const UniqueFd& out, const UniqueFd& err) {
  auto null = open_above_stdio("/dev/null", O_RDWR);
  if (!null) return detach_failure(DaemonizeError::open_dev_null_failed(
      static_cast<const OsError&>(*null.error()).code()));
  if (::dup2(null->get(), STDIN_FILENO) < 0 || ::dup2(out.get(), STDOUT_FILENO) < 0 ||
      ::dup2(err.get(), STDERR_FILENO) < 0)
    return detach_failure(DaemonizeError::redirect_failed(errno));
  if (::close(null->release()) < 0) return detach_failure(DaemonizeError::close_dev_null_failed(errno));
  return {};
}

}  // namespace

DaemonizeError DaemonizeError::make(const char* variant, const char* description, int code) {
  return DaemonizeError(variant, platform::strprintf("%s, errno %d", description, code),
                        {{"errno", std::to_string(code)}});
}

DaemonizeError DaemonizeError::fork_failed(int code) {
  return make("Fork", "unable to fork", code);
}
DaemonizeError DaemonizeError::wait_failed(int code) {
  return make("Wait", "wait failed", code);
}
DaemonizeError DaemonizeError::chdir_failed(int code) {
  return make("ChangeDirectory", "unable to change directory", code);
}
DaemonizeError DaemonizeError::setsid_failed(int code) {
  return make("CreateSession", "unable to create new session", code);
}
DaemonizeError DaemonizeError::open_dev_null_failed(int code) {
  return make("OpenDevNull", "unable to open /dev/null", code);
}
DaemonizeError DaemonizeError::redirect_failed(int code) {
  return make("RedirectStreams", "unable to redirect standard streams to /dev/null", code);
}
DaemonizeError DaemonizeError::close_dev_null_failed(int code) {
  return make("CloseDevNull", "unable to close /dev/null", code);
}

ErrorPtr context_failed_to_daemonize(ErrorPtr error) {
  return platform::context("Failed to daemonize process", std::move(error));
}

ErrorPtr context_failed_to_run_command(ErrorPtr error) {
  return platform::context("Failed to run command", std::move(error));
}

Result<int> run_daemonize(const std::string& bin, const std::vector<std::string>& args) {
  auto out = open_above_stdio(kKernelLog, O_WRONLY | O_APPEND);
  if (!out) return std::unexpected(out.error());
  auto err = open_above_stdio(kKernelLog, O_WRONLY | O_APPEND);
  if (!err) return std::unexpected(err.error());

  // A caller that ignores SIGCHLD would have the kernel reap the intermediate, so that the wait
  // for it failed while the program still starts; the program would also inherit the ignoring.
  ::signal(SIGCHLD, SIG_DFL);
  pid_t intermediate = fork_flushed();
  if (intermediate < 0) return detach_failure(DaemonizeError::fork_failed(errno));
  if (intermediate > 0) {
    auto status = status_of_intermediate(intermediate);
    if (!status) return std::unexpected(status.error());
    return *status;
  }

  if (::chdir(".") < 0) return detach_failure(DaemonizeError::chdir_failed(errno));
  if (::setsid() < 0) return detach_failure(DaemonizeError::setsid_failed(errno));
  ::umask(kDaemonUmask);
  pid_t daemon = fork_flushed();
  if (daemon < 0) return detach_failure(DaemonizeError::fork_failed(errno));
  if (daemon > 0) ::_exit(0);

  if (auto r = connect_standard_streams(*out, *err); !r) return std::unexpected(r.error());
  // The program is adopted by the system once we end; it is never waited for.
  if (auto pid = spawn_program(bin, args); !pid)
    return std::unexpected(context_failed_to_run_command(pid.error()));
  return 0;
}

}  // namespace orv_tools
