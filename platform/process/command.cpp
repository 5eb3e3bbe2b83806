/*
 * Starts child processes and owns them afterwards. spawn checks for NUL bytes, plans the three
 * standard streams, builds argv, the merged environment and the candidate paths as C string
 * arrays, and hands them to start_child. A guarded Child's pid is its guardian's, so its status is
 * read from a pipe the guardian writes, and killing or dropping it signals the guardian. An
 * unguarded Child uses waitpid. TreeKeeper collects guardians of finished runs and ends or
 * releases them together.
 */
#include "platform/process/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/fs/fs.hpp"
#include "platform/process/run_error.hpp"
#include "platform/process/start_child.hpp"

extern char** environ;

namespace platform {

std::string Command::display() const {
  std::string out = program_;
  for (const auto& a : args_) out += " " + a;
  return out;
}

namespace {

// This process's environment with the additions applied; a later addition of a name wins.
std::vector<std::string> child_environment(const Command& c) {
  // The name is the text before '='. An entry without '=' is taken whole, because substr with npos
  // keeps everything.
  auto overridden = [&](std::string_view entry) {
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    for (const auto& [n, v] : c.env_additions())
      if (n == name) return true;
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (!overridden(*e)) env.emplace_back(*e);
  // An addition is written only when no later one has its name. For example, (A,1),(B,2),(A,3)
  // gives B=2, then A=3.
  for (size_t i = 0; i < c.env_additions().size(); ++i) {
    const auto& [name, value] = c.env_additions()[i];
    bool later = false;
    for (size_t j = i + 1; j < c.env_additions().size(); ++j)
      later = later || c.env_additions()[j].first == name;
    if (!later) env.push_back(name + "=" + value);
  }
  return env;
}

// The pointers refer to the strings in `v`, so `v` must outlive the result and stay unchanged. The
// final nullptr ends the array, as exec requires.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A program, argument, environment entry or working directory holding NUL would reach the
// child cut at that byte.
bool any_nul_in(const Command& c) {
  if (holds_nul(c.program())) return true;
  if (c.cwd() && holds_nul(c.cwd()->native())) return true;
  for (const auto& a : c.arguments())
    if (holds_nul(a)) return true;
  for (const auto& [name, value] : c.env_additions())
    if (holds_nul(name) || holds_nul(value)) return true;
  return false;
}

// Retries only on EINTR and drops the status; any other error ends the wait silently.
void reap_blocking(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The child's standard stream `target`: which descriptor becomes it, or -1 to open /dev/null,
// or nothing (inherited). `parent_end` receives our end of a pipe.
Result<void> plan_stream(Stdio mode, int target, UniqueFd& parent_end, ChildSetup& setup,
                         std::vector<UniqueFd>& child_ends) {
  switch (mode) {
    case Stdio::Inherit:
      return {};
    case Stdio::Null:
      setup.streams[target] = ChildSetup::kDevNull;
      return {};
    case Stdio::Pipe: {
      auto p = make_pipe();
      if (!p) return std::unexpected(p.error());
      // On stdin the child reads and the parent writes; on stdout and stderr it is the other way
      // round. The child's end is kept open until start_child has duplicated it.
      bool child_reads = target == 0;
      setup.streams[target] = child_reads ? p->read.get() : p->write.get();
      parent_end = std::move(child_reads ? p->write : p->read);
      child_ends.push_back(std::move(child_reads ? p->read : p->write));
      return {};
    }
  }
  return {};
}

}  // namespace

Result<Child> spawn(const Command& command, StdioSetup stdio) {
  auto spawn_error = [&](ErrorPtr e) {
    return std::unexpected<ErrorPtr>(
        share(RunError(RunError::Kind::Spawn, {command.program()}, std::move(e))));
  };
  if (any_nul_in(command)) return spawn_error(share(OsError(EINVAL)));
  ChildSetup setup;
  UniqueFd in, out, err;
  std::vector<UniqueFd> child_ends;  // closed here once the child has its copies
  // Targets 0, 1 and 2 are stdin, stdout and stderr. On failure the pipes made so far close with
  // their UniqueFds.
  for (auto [mode, target, end] : {std::tuple{stdio.in, 0, &in}, std::tuple{stdio.out, 1, &out},
                                   std::tuple{stdio.err, 2, &err}}) {
    if (auto r = plan_stream(mode, target, *end, setup, child_ends); !r)
      return spawn_error(r.error());
  }
  std::vector<std::string> argv_s{command.program()};
  argv_s.insert(argv_s.end(), command.arguments().begin(), command.arguments().end());
  std::vector<std::string> env_s = child_environment(command);
  std::vector<std::string> candidates = executable_candidates(command.program());
  // These arrays point into argv_s, env_s and candidates, which stay alive until spawn returns,
  // after start_child.
  auto argv = c_strings(argv_s);
  auto envp = c_strings(env_s);
  auto paths = c_strings(candidates);
  setup.candidates = paths.data();
  setup.argv = argv.data();
  setup.envp = envp.data();
  // `cwd` owns the text that setup.cwd points to; with no directory set, setup.cwd is null.
  std::string cwd = command.cwd() ? command.cwd()->string() : std::string();
  setup.cwd = command.cwd() ? cwd.c_str() : nullptr;
  setup.parent_death_signal = command.ends_with_parent() ? SIGKILL : 0;
  // With a time limit the child leads its own group, so kill() can reach everything the child
  // started.
  setup.own_process_group = command.limit().has_value();
  PipePair guardian_status;
  // The guardian gets the write end of this pipe for the child's raw status; the Child keeps the
  // read end.
  if (command.ends_tree_with_parent()) {
    auto p = make_pipe();
    if (!p) return spawn_error(p.error());
    guardian_status = std::move(*p);
    setup.guardian_status_fd = guardian_status.write.get();
    if (command.tree_keeper()) setup.guardian_held_fd = command.tree_keeper()->held_fd();
  }

  auto pid = start_child(setup);
  if (!pid) return spawn_error(pid.error());
  Child child(*pid);
  // Under a guardian the group is the guardian's to end.
  child.group_leader_ = setup.own_process_group && !command.ends_tree_with_parent();
  child.guarded_ = command.ends_tree_with_parent();
  child.keeper_ = command.tree_keeper();
  child.guardian_status_ = std::move(guardian_status.read);
  child.in_ = std::move(in);
  child.out_ = std::move(out);
  child.err_ = std::move(err);
  return child;
}

// The source is left marked reaped and unguarded, so its destructor neither kills the process nor
// releases the guardian.
Child::Child(Child&& o) noexcept
    : pid_(o.pid_),
      reaped_(std::exchange(o.reaped_, true)),
      kill_on_drop_(o.kill_on_drop_),
      group_leader_(o.group_leader_),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      guarded_(std::exchange(o.guarded_, false)),
      guardian_reaped_(o.guardian_reaped_),
      keeper_(o.keeper_),
      guardian_status_(std::move(o.guardian_status_)),
      exit_watch_(std::move(o.exit_watch_)) {}

// Our pipe ends close first, so a child reading its stdin sees end of file during the wait below.
Child::~Child() {
  in_.reset();
  out_.reset();
  err_.reset();
  if (guarded_) {
    if (!reaped_ && kill_on_drop_) {
      kill();
      (void)wait();
    }
    // Not collected and not to be killed: the guardian stays until this process ends.
    if (!reaped_) return;
    // Once the status was collected, the guardian goes to the keeper when there is one and the
    // guardian is unreaped; otherwise it is released and reaped here.
    if (keeper_ && !guardian_reaped_)
      keeper_->keep(pid_);
    else
      release_guardian();
    return;
  }
  if (reaped_ || !kill_on_drop_) return;
  kill();
  reap_blocking(pid_);
}

// Marked reaped and unguarded, so the destructor neither kills, waits for nor releases the
// process.
pid_t Child::release() {
  reaped_ = true;
  guarded_ = false;
  return pid_;
}

int Child::exit_watch() {
  if (guarded_) return guardian_status_.get();
  // (pidfd_open always sets close-on-exec.)
  if (!exit_watch_ && !reaped_)
    exit_watch_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  // Where pidfd_open is unsupported this is -1, and wait_until falls back to polling.
  return exit_watch_.get();
}

void Child::kill() {
  if (reaped_) return;
  if (guarded_) {
    ::kill(pid_, kGuardianEndAll);
    return;
  }
  // The group is the child's until it is reaped: its id cannot be taken by another.
  ::kill(group_leader_ ? -pid_ : pid_, SIGKILL);
}

void Child::release_guardian() {
  if (guardian_reaped_) return;
  ::kill(pid_, kGuardianRelease);
  reap_blocking(pid_);
  guardian_reaped_ = true;
}

void TreeKeeper::keep(pid_t guardian) noexcept {
  try {
    guardians_.push_back(guardian);
  } catch (...) {
    ::kill(guardian, kGuardianEndAll);
    reap_blocking(guardian);
  }
}

void TreeKeeper::finish(bool end) noexcept {
  // All are told first, so that the trees end together.
  for (pid_t g : guardians_) ::kill(g, end ? kGuardianEndAll : kGuardianRelease);
  for (pid_t g : guardians_) reap_blocking(g);
  // Cleared, so a later finish, such as the destructor's after end_all, signals no pid that was
  // already reaped.
  guardians_.clear();
}

Result<std::optional<ExitStatus>> Child::guarded_status(bool block) {
  if (!block) {
    // A zero timeout only tests whether the status has arrived; an interrupted poll counts as not
    // ready.
    pollfd p{guardian_status_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, 0);
    if (ready < 0 && errno != EINTR)
      return fail(RunError(RunError::Kind::Wait, {}, share(OsError(errno))));
    if (ready <= 0) return std::nullopt;
  }
  int raw = 0;
  ssize_t got;
  // The guardian writes the status as one int; the read is repeated only when interrupted.
  do {
    got = ::read(guardian_status_.get(), &raw, sizeof raw);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(RunError(RunError::Kind::Wait, {}, share(OsError(errno))));
  if (got != static_cast<ssize_t>(sizeof raw)) {
    // The guardian ended without one (killed outright): its own end stands for the child's.
    while (::waitpid(pid_, &raw, 0) < 0) {
      if (errno != EINTR) return fail(RunError(RunError::Kind::Wait, {}, share(OsError(errno))));
    }
    guardian_reaped_ = true;
  }
  reaped_ = true;
  return ExitStatus(raw);
}

Result<ExitStatus> Child::wait() {
  if (guarded_) {
    // The guardian's pipe delivers a single status, so a second wait fails with ECHILD, as waitpid
    // would.
    if (reaped_) return fail(RunError(RunError::Kind::Wait, {}, share(OsError(ECHILD))));
    auto status = guarded_status(true);
    if (!status) return std::unexpected(status.error());
    return **status;
  }
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return fail(RunError(RunError::Kind::Wait, {}, share(OsError(errno))));
  }
  reaped_ = true;
  return ExitStatus(status);
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (guarded_) return guarded_status(false);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return std::nullopt;
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return fail(RunError(RunError::Kind::Wait, {}, share(OsError(errno))));
  }
  reaped_ = true;
  return ExitStatus(status);
}

Result<std::optional<ExitStatus>> Child::wait_until(
    std::chrono::steady_clock::time_point deadline) {
  // The watch turns readable when the child ends; kernels without one are polled.
  int watch = exit_watch();
  for (;;) {
    auto done = try_wait();
    if (!done || *done) return done;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    // Rounded up, so rounding cannot make the wait end before the deadline; 0.4 ms left waits 1
    // ms.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    if (watch >= 0) {
      // Whatever poll returns, the loop asks try_wait again. The timeout is capped at 2^30 ms so
      // it fits in an int.
      pollfd p{watch, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
    }
  }
}

Result<ExitStatus> run_inherited(const Command& command) {
  auto child = spawn(command);
  if (!child) return std::unexpected(child.error());
  // Any early return, whether a wait error or the deadline passing, drops the child, which kills
  // and reaps it.
  child->set_kill_on_drop(true);
  if (!command.limit()) return child->wait();
  auto done = child->wait_until(std::chrono::steady_clock::now() + *command.limit());
  if (!done) return std::unexpected(done.error());
  if (!*done)
    return fail(RunError(RunError::Kind::TimedOut,
                         {command.display(), Field::number(command.limit()->count())}));
  return **done;
}

}  // namespace platform
