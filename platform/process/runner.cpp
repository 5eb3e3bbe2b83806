#include "platform/process/runner.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>

#include "platform/process/run_error.hpp"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kReadBuffer = 8192;
// How long the pipes are still read once the child has exited. A descendant that keeps them
// open (a daemon started by an activation program or a hook) must not hold the run for ever.
constexpr auto kDrainAfterExit = std::chrono::seconds(2);
// Without a process descriptor the child's end is looked for this often.
constexpr auto kExitPollInterval = std::chrono::milliseconds(50);

// One piped stream of the child while it is drained.
struct Drain {
  UniqueFd& fd;
  std::function<void(std::string_view)> on_data;
  std::function<void()> on_end;
};

// When a read error on standard output is reported: at once, or (as for a drain that runs
// beside the reading of standard error) once standard error has ended.
enum class StdoutErrors { AtOnce, AfterStderr };

class Run {
 public:
  Run(const Command& command, Child& child) : command_(command), child_(child) {
    if (command.limit()) deadline_ = Clock::now() + *command.limit();
  }

  // Reads both pipes to their end, then collects the exit status.
  Result<ExitStatus> drain_and_wait(Drain out, Drain err, StdoutErrors policy) {
    if (auto r = drain(out, err, policy); !r) return std::unexpected(r.error());
    if (exited_) return *exited_;
    if (!deadline_) return child_.wait();
    auto done = child_.wait_until(*deadline_);
    if (!done) return std::unexpected(done.error());
    if (!*done) return timed_out();
    return **done;
  }

 private:
  Result<void> drain(Drain& out, Drain& err, StdoutErrors policy) {
    ErrorPtr deferred;
    char buf[kReadBuffer];
    // Readable once the child has ended (not on kernels without process descriptors).
    const int ended = child_.exit_watch();
    while (out.fd || err.fd) {
      if (exited_ && Clock::now() >= stop_reading_at_) {
        for (Drain* d : {&out, &err}) close_early(*d);
        break;
      }
      pollfd fds[3];
      Drain* owners[3] = {};
      nfds_t n = 0;
      for (Drain* d : {&out, &err}) {
        if (!d->fd) continue;
        fds[n] = pollfd{d->fd.get(), POLLIN, 0};
        owners[n++] = d;
      }
      bool watch_end = ended >= 0 && !exited_;
      if (watch_end) fds[n++] = pollfd{ended, POLLIN, 0};
      auto timeout = poll_timeout(ended >= 0);
      if (!timeout) return std::unexpected(timed_out().error());
      int ready = ::poll(fds, n, *timeout);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return fail(RunError(RunError::Kind::Read, {}, share(OsError(errno))));
      if (!exited_ && (ended < 0 || (watch_end && fds[n - 1].revents)))
        if (auto r = look_for_exit(); !r) return std::unexpected(r.error());
      for (nfds_t i = 0; i < n; ++i) {
        if (!fds[i].revents || !owners[i]) continue;
        Drain& d = *owners[i];
        ssize_t got = ::read(d.fd.get(), buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got < 0) {
          auto e = share(RunError(RunError::Kind::Read, {}, share(OsError(errno))));
          if (&d == &err || policy == StdoutErrors::AtOnce) return std::unexpected(e);
          deferred = e;
          d.fd.reset();
        } else if (got == 0) {
          d.fd.reset();
          d.on_end();
        } else {
          d.on_data(std::string_view(buf, static_cast<std::size_t>(got)));
        }
      }
    }
    if (deferred) return std::unexpected(deferred);
    return {};
  }

  // The poll's time-out in milliseconds (-1: none); nullopt when the time limit has passed.
  // Once the child has exited its time limit no longer applies, only the reading's end.
  std::optional<int> poll_timeout(bool have_process_descriptor) const {
    std::optional<Clock::time_point> until = exited_ ? std::optional(stop_reading_at_) : deadline_;
    if (!exited_ && !have_process_descriptor) {
      auto next_look = Clock::now() + kExitPollInterval;
      until = until ? std::min(*until, next_look) : next_look;
    }
    if (!until) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
    if (left.count() <= 0) {
      if (!exited_ && deadline_ && Clock::now() >= *deadline_) return std::nullopt;
      return 0;
    }
    return static_cast<int>(std::min<long long>(left.count(), 1 << 30));
  }

  Result<void> look_for_exit() {
    auto done = child_.try_wait();
    if (!done) return std::unexpected(done.error());
    if (*done) {
      exited_ = **done;
      stop_reading_at_ = Clock::now() + kDrainAfterExit;
    }
    return {};
  }

  static void close_early(Drain& d) {
    if (!d.fd) return;
    d.fd.reset();
    d.on_end();
  }

  std::unexpected<ErrorPtr> timed_out() {
    child_.kill();
    (void)child_.wait();
    return fail(RunError(RunError::Kind::TimedOut,
                         {command_.display(), Field::number(command_.limit()->count())}));
  }

  const Command& command_;
  Child& child_;
  std::optional<Clock::time_point> deadline_;
  std::optional<ExitStatus> exited_;  // collected while the pipes were read
  Clock::time_point stop_reading_at_;
};

Result<Child> spawn_piped(const Command& command, bool kill_on_drop) {
  auto child = spawn(command, StdioSetup{Stdio::Inherit, Stdio::Pipe, Stdio::Pipe});
  if (child) child->set_kill_on_drop(kill_on_drop);
  return child;
}

Drain raw_drain(UniqueFd& fd, std::string& into) {
  return Drain{fd, [&into](std::string_view d) { into.append(d); }, [] {}};
}

Drain line_drain(UniqueFd& fd, LineStream& lines) {
  return Drain{fd, [&lines](std::string_view d) { lines.feed(d); }, [&lines] { lines.finish(); }};
}

}  // namespace

Result<CommandOutput> command_output(const Command& command) {
  auto child = spawn_piped(command, false);
  if (!child) return std::unexpected(child.error());
  std::string out, err;
  Run run(command, *child);
  auto status = run.drain_and_wait(raw_drain(child->stdout_pipe(), out),
                                   raw_drain(child->stderr_pipe(), err), StdoutErrors::AtOnce);
  if (!status) return std::unexpected(status.error());
  return CommandOutput{*status, std::move(out), std::move(err)};
}

Result<CapturedRun> run_command_captured(const Command& command) {
  auto child = spawn_piped(command, true);
  if (!child) return std::unexpected(child.error());
  CapturedOutput out, err;
  LineStream out_lines(out, nullptr), err_lines(err, nullptr);
  Run run(command, *child);
  auto status =
      run.drain_and_wait(line_drain(child->stdout_pipe(), out_lines),
                         line_drain(child->stderr_pipe(), err_lines), StdoutErrors::AfterStderr);
  if (!status) return std::unexpected(status.error());
  return CapturedRun{std::move(out), std::move(err), *status};
}

Result<StreamedRun> run_command_streaming(const Command& command, const LineHandler& on_line) {
  auto child = spawn_piped(command, true);
  if (!child) return std::unexpected(child.error());
  std::string out;
  CapturedOutput err;
  LineStream err_lines(err, &on_line);
  Run run(command, *child);
  auto status =
      run.drain_and_wait(raw_drain(child->stdout_pipe(), out),
                         line_drain(child->stderr_pipe(), err_lines), StdoutErrors::AfterStderr);
  if (!status) return std::unexpected(status.error());
  return StreamedRun{std::move(out), std::move(err), *status};
}

std::string captured_run_summary(const CapturedRun& run) {
  return summarize_command_output(run.err.empty() ? run.out.bytes : run.err.bytes);
}

}  // namespace platform
