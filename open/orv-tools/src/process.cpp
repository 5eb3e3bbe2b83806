#include "open/orv-tools/src/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "open/orv-tools/src/subcommands.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/logger.hpp"
#include "platform/process/command.hpp"

namespace orv_tools {

using platform::OsError;
using platform::Result;

namespace {

constexpr const char* kTarget = "orv_tools::process";

// Registration order of the forwarded signals.
constexpr int kForwardedSignals[] = {SIGTERM, SIGQUIT, SIGINT};

constexpr int kRestartPauseSeconds = 3;

// Shared by the main loop and the signal thread. The stop flag is set and read under the same
// lock as the slot, so a stop signal either prevents the next start or reaches the new child.
struct Watch {
  std::mutex lock;
  std::optional<pid_t> child;
  std::atomic<bool> stop{false};
};

void forward_signals(std::shared_ptr<Watch> watch, sigset_t set) {
  for (;;) {
    int signal = 0;
    if (::sigwait(&set, &signal) != 0) continue;
    std::lock_guard guard(watch->lock);
    watch->stop = true;
    if (watch->child) ::kill(*watch->child, signal);
  }
}

Result<void> start_signal_thread(std::shared_ptr<Watch> watch) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kForwardedSignals) sigaddset(&set, s);
  // Blocked before the thread exists, so that every thread inherits the mask and the signals
  // wait for sigwait instead of ending the process. The default disposition replaces one that
  // ignores them (a shell's background job), which would also pass on to every program.
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr)) return platform::fail(OsError(rc));
  for (int s : kForwardedSignals) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    if (::sigaction(s, &action, nullptr) < 0) return platform::fail(OsError(errno));
  }
  // Ignored, the kernel would reap each program at once: its id could be reused while the slot
  // still names it, and the program would inherit the ignoring.
  ::signal(SIGCHLD, SIG_DFL);
  try {
    std::thread(forward_signals, std::move(watch), set).detach();
  } catch (const std::system_error& e) {
    return platform::fail(OsError(e.code().value()));
  }
  return {};
}

// Waits for the child to end without reaping it, so its id stays reserved until the slot has
// been emptied.
void await_exit(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

void pause_before_restart() {
  timespec left{kRestartPauseSeconds, 0};
  while (::nanosleep(&left, &left) < 0 && errno == EINTR) {
  }
}

// One turn of the loop: starts the program unless a stop signal has arrived. Returns the
// child's id, or nullopt when none was started; sets `stopped` when the loop must end.
std::optional<pid_t> start_turn(Watch& watch, std::optional<int> oom_score_adj,
                                const std::string& executable, const std::vector<std::string>& args,
                                bool& stopped) {
  std::lock_guard guard(watch.lock);
  if (watch.stop) {
    stopped = true;
    return std::nullopt;
  }
  auto pid = spawn_program(executable, args);
  if (!pid) return std::nullopt;
  watch.child = *pid;
  if (oom_score_adj) {
    if (auto written = write_oom_score_adj(*pid, *oom_score_adj); !written)
      platform::log::event_logger().warn(kTarget, "Unable to adjust oom: " + written.error()->message());
  }
  return *pid;
}

}  // namespace

Result<pid_t> spawn_program(const std::string& executable, const std::vector<std::string>& args) {
  auto child = platform::spawn(platform::Command(executable).args(args));
  if (!child) return std::unexpected(child.error());
  return child->release();
}

Result<void> write_oom_score_adj(pid_t pid, int value) {
  std::string path = "/proc/" + std::to_string(pid) + "/oom_score_adj";
  auto fd = platform::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return platform::fail(fd.error());
  const std::string text = std::to_string(value);
  for (std::string_view rest = text; !rest.empty();) {
    auto n = platform::write_some(fd->get(), rest);
    if (!n) return platform::fail(n.error());
    if (*n == 0) return platform::fail(platform::MessageError("failed to write whole buffer"));
    rest.remove_prefix(*n);
  }
  return {};
}

Result<void> run_and_watch(std::optional<int> oom_score_adj, const std::string& executable,
                           const std::vector<std::string>& args) {
  auto watch = std::make_shared<Watch>();
  if (auto started = start_signal_thread(watch); !started) return started;
  for (;;) {
    bool stopped = false;
    auto pid = start_turn(*watch, oom_score_adj, executable, args, stopped);
    if (stopped) return {};
    if (pid) {
      await_exit(*pid);
      std::lock_guard guard(watch->lock);
      watch->child.reset();
      ::waitpid(*pid, nullptr, 0);
    }
    if (watch->stop) return {};
    pause_before_restart();
  }
}

}  // namespace orv_tools
