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
#include "platform/fs/fs.hpp"

namespace orv_tools {

using platform::ErrorPtr;
using platform::OsError;
using platform::Result;
using platform::UniqueFd;

namespace {

constexpr const char* kKernelLog = "/dev/kmsg";
constexpr mode_t kDaemonUmask = 027;

std::unexpected<ErrorPtr> detach_failure(DaemonizeError e) {
  return std::unexpected(context_failed_to_daemonize(platform::share(std::move(e))));
}

// Opens `path` close-on-exec at a descriptor above the standard ones, so that connecting the
// standard streams can never overwrite it, even when the caller started us with one closed.
Result<UniqueFd> open_above_stdio(const char* path, int flags) {
  auto fd = platform::open_fd(path, flags);
  if (!fd) return platform::fail(fd.error());
  if (fd->get() > STDERR_FILENO) return std::move(*fd);
  auto moved = platform::dup_fd(fd->get(), STDERR_FILENO + 1);
  if (!moved) return platform::fail(moved.error());
  return std::move(*moved);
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
    if (errno != EINTR) return detach_failure(DaemonizeError(DaemonizeError::Kind::Wait, errno));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Runs in the detached process: stdin from /dev/null, stdout and stderr to the kernel log.
Result<void> connect_standard_streams(const UniqueFd& out, const UniqueFd& err) {
  auto null = open_above_stdio("/dev/null", O_RDWR);
  if (!null)
    return detach_failure(DaemonizeError(DaemonizeError::Kind::OpenDevNull,
                                         static_cast<const OsError&>(*null.error()).code()));
  for (auto [from, target] : {std::pair{null->get(), STDIN_FILENO},
                              {out.get(), STDOUT_FILENO},
                              {err.get(), STDERR_FILENO}}) {
    if (auto r = platform::dup_onto(from, target); !r)
      return detach_failure(DaemonizeError(DaemonizeError::Kind::RedirectStreams, r.error().code()));
  }
  if (auto r = null->close(); !r)
    return detach_failure(DaemonizeError(DaemonizeError::Kind::CloseDevNull, r.error().code()));
  return {};
}

}  // namespace

namespace {

constexpr platform::VariantRow kRows[] = {
    {"Fork", "unable to fork, errno {}", "errno"},
    {"Wait", "wait failed, errno {}", "errno"},
    {"ChangeDirectory", "unable to change directory, errno {}", "errno"},
    {"CreateSession", "unable to create new session, errno {}", "errno"},
    {"OpenDevNull", "unable to open /dev/null, errno {}", "errno"},
    {"RedirectStreams", "unable to redirect standard streams to /dev/null, errno {}", "errno"},
    {"CloseDevNull", "unable to close /dev/null, errno {}", "errno"},
};
static_assert(std::size(kRows) == std::to_underlying(DaemonizeError::Kind::CloseDevNull) + 1);

}  // namespace

DaemonizeError::DaemonizeError(Kind kind, int code)
    : VariantError(kRows[std::to_underlying(kind)], {platform::Field::number(code)}) {}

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
  if (intermediate < 0) return detach_failure(DaemonizeError(DaemonizeError::Kind::Fork, errno));
  if (intermediate > 0) {
    auto status = status_of_intermediate(intermediate);
    if (!status) return std::unexpected(status.error());
    return *status;
  }

  if (::chdir(".") < 0)
    return detach_failure(DaemonizeError(DaemonizeError::Kind::ChangeDirectory, errno));
  if (::setsid() < 0)
    return detach_failure(DaemonizeError(DaemonizeError::Kind::CreateSession, errno));
  ::umask(kDaemonUmask);
  pid_t daemon = fork_flushed();
  if (daemon < 0) return detach_failure(DaemonizeError(DaemonizeError::Kind::Fork, errno));
  if (daemon > 0) ::_exit(0);

  if (auto r = connect_standard_streams(*out, *err); !r) return std::unexpected(r.error());
  // The program is adopted by the system once we end; it is never waited for.
  if (auto pid = spawn_program(bin, args); !pid)
    return std::unexpected(context_failed_to_run_command(pid.error()));
  return 0;
}

}  // namespace orv_tools
