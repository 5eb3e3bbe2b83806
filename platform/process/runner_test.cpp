#include "platform/process/runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>

#include "platform/process/run_error.hpp"
#include "tests/helper/test_child_path.hpp"
#include "tests/support/command.hpp"
#include "tests/support/temp_dir.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

Command child(std::initializer_list<std::string> actions) {
  auto argv = test_support::test_child_argv();
  return Command(argv[0]).args({argv.begin() + 1, argv.end()}).args(actions);
}

// Each runner, reduced to "start, run, give the status or the error".
struct Runner {
  const char* name;
  std::function<Result<ExitStatus>(const Command&)> run;
};

template <class T>
Result<ExitStatus> status_of(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return r->status;
}

Command guarded(Command c) {
  c.end_tree_with_parent();
  return c;
}

// Each runner also with the child under a guardian, which must leave what the run shows as it
// is without one.
const Runner kRunners[] = {
    {"command_output", [](const Command& c) { return status_of(command_output(c)); }},
    {"run_command_captured", [](const Command& c) { return status_of(run_command_captured(c)); }},
    {"run_command_streaming",
     [](const Command& c) {
       return status_of(run_command_streaming(c, [](const std::string&) {}));
     }},
    {"run_inherited", [](const Command& c) { return run_inherited(c); }},
    {"command_output guarded",
     [](const Command& c) { return status_of(command_output(guarded(c))); }},
    {"run_command_captured guarded",
     [](const Command& c) { return status_of(run_command_captured(guarded(c))); }},
    {"run_command_streaming guarded",
     [](const Command& c) {
       return status_of(run_command_streaming(guarded(c), [](const std::string&) {}));
     }},
    {"run_inherited guarded", [](const Command& c) { return run_inherited(guarded(c)); }},
};

// No process has this id: killing it or waiting for it does nothing.
constexpr pid_t kNoProcess = std::numeric_limits<pid_t>::max();

// Waits for the pid file a child writes once it runs, until it holds a whole line, for as long
// as a loaded machine may need to start the child. A file that never comes fails the test.
pid_t read_pid_file(const std::filesystem::path& p) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string text;
  do {
    if (std::filesystem::exists(p)) {
      text = test_support::read_file(p);
      pid_t pid = 0;
      const char* end = text.data() + text.size();
      auto [last, error] = std::from_chars(text.data(), end, pid);
      if (error == std::errc() && pid > 0 && last != end && *last == '\n') return pid;
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ADD_FAILURE() << p << " held no process id after a minute: \"" << text << '"';
  return kNoProcess;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Whether `pid`, which need not be our child, has ended or ends within `wait`. An orphan that
// has ended may stay a zombie until whoever adopted it reaps it.
bool ends_within(pid_t pid, std::chrono::milliseconds wait) {
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return errno == ESRCH;
  pollfd p{fd.get(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

TEST(RunnerTest, BothPipesFilledPastTheirBuffersAtOnceDoNotDeadlock) {
  const std::string line = "0123456789abcdef\n";  // 17 bytes
  const int n = 120000;                           // about 2 MB per stream
  for (bool stderr_first : {false, true}) {
    auto c =
        stderr_first
            ? child({"err-repeat", std::to_string(n), line, "out-repeat", std::to_string(n), line})
            : child({"out-repeat", std::to_string(n), line, "err-repeat", std::to_string(n), line});
    auto whole = command_output(c);
    ASSERT_TRUE(whole) << whole.error()->message();
    EXPECT_EQ(whole->out.size(), line.size() * n);
    EXPECT_EQ(whole->err.size(), line.size() * n);
    EXPECT_TRUE(whole->status.success());

    auto captured = run_command_captured(c);
    ASSERT_TRUE(captured) << captured.error()->message();
    EXPECT_EQ(captured->out.bytes.size(), kCaptureLimit);
    EXPECT_EQ(captured->err.bytes.size(), kCaptureLimit);
    EXPECT_EQ(captured->out.bytes.substr(0, 34), line + line);
    EXPECT_TRUE(captured->status.success());  // drained to the end: the child was not blocked

    int seen = 0;
    auto streamed = run_command_streaming(c, [&](const std::string& l) {
      EXPECT_EQ(l + "\n", line);
      ++seen;
    });
    ASSERT_TRUE(streamed) << streamed.error()->message();
    EXPECT_EQ(seen, n);  // the handler sees the lines beyond the capture's limit too
    EXPECT_EQ(streamed->out.size(), line.size() * n);
    EXPECT_EQ(streamed->err.bytes.size(), kCaptureLimit);
  }
}

TEST(RunnerTest, CapturesLinesAsDecodedAndCutAtTheLimit) {
  for (bool under_guardian : {false, true}) {
    SCOPED_TRACE(under_guardian ? "under a guardian" : "plain");
    auto as_asked = [&](Command c) { return under_guardian ? guarded(std::move(c)) : c; };
    auto run =
        run_command_captured(as_asked(child({"out-raw", "a\\r\\nb\\rc\\n\\xff\\nlast", "err-repeat",
                                             "70000", "z", "err", "", "err", "dropped"})));
    ASSERT_TRUE(run) << run.error()->message();
    EXPECT_EQ(run->out.bytes, "a\nb\rc\n\xEF\xBF\xBD\nlast\n");
    EXPECT_EQ(run->err.bytes, std::string(kCaptureLimit, 'z'));
    EXPECT_EQ(captured_run_summary(*run), std::string(500, 'z'));

    // A line far longer than the capture, with no line end at all, is still drained.
    auto huge = run_command_captured(as_asked(child({"out-repeat", "20000000", "x", "exit", "4"})));
    ASSERT_TRUE(huge) << huge.error()->message();
    EXPECT_EQ(huge->out.bytes, std::string(kCaptureLimit, 'x'));
    EXPECT_EQ(huge->status.to_string(), "exit status: 4");
  }
}

TEST(RunnerTest, StreamingHandsStderrLinesOverWhileTheChildRuns) {
  for (bool under_guardian : {false, true}) {
    SCOPED_TRACE(under_guardian ? "under a guardian" : "plain");
    test_support::TempDir dir;
    auto gate = dir / "gate";
    std::vector<std::string> lines;
    // The child writes its second line only after the handler has seen the first.
    Command c = child({"err", "@nix {\"action\":\"stop\",\"id\":1}", "out", "path", "wait-file",
                       gate.string(), "err-raw", "second"});
    auto run = run_command_streaming(under_guardian ? guarded(c) : c, [&](const std::string& l) {
      lines.push_back(l);
      if (lines.size() == 1) test_support::write_file(gate, "");
    });
    ASSERT_TRUE(run) << run.error()->message();
    EXPECT_TRUE(run->status.success()) << run->err.bytes;
    EXPECT_EQ(lines, (std::vector<std::string>{"@nix {\"action\":\"stop\",\"id\":1}", "second"}));
    EXPECT_EQ(run->out, "path\n");
    EXPECT_EQ(run->err.bytes, lines[0] + "\n" + lines[1] + "\n");
  }
}

TEST(RunnerTest, ReportsExitCodesAndSignalsAsStatusesNotErrors) {
  struct Case {
    std::initializer_list<std::string> actions;
    const char* text;
    int raw;
  };
  const Case cases[] = {
      {{}, "exit status: 0", 0},
      {{"exit", "1"}, "exit status: 1", 256},
      {{"kill", "KILL"}, "signal: 9 (SIGKILL)", 9},
      {{"kill", "TERM"}, "signal: 15 (SIGTERM)", 15},
  };
  for (const auto& r : kRunners) {
    for (const auto& c : cases) {
      auto status = r.run(child(c.actions));
      ASSERT_TRUE(status) << r.name << ": " << status.error()->message();
      EXPECT_EQ(status->to_string(), c.text) << r.name;
      EXPECT_EQ(status->raw(), c.raw) << r.name;
    }
  }
}

TEST(RunnerTest, AProgramThatCannotBeStartedIsAStartError) {
  test_support::TempDir dir;
  auto not_exec = dir / "script";
  test_support::write_file(not_exec, "#!/bin/sh\nexit 0\n");
  ::chmod(not_exec.c_str(), 0644);
  struct Case {
    std::string program;
    int code;
  };
  const Case cases[] = {
      {"/nonexistent/tep-program", ENOENT},
      {"tep-no-such-program-on-path", ENOENT},
      {not_exec.string(), EACCES},
  };
  for (const auto& r : kRunners) {
    for (const auto& c : cases) {
      auto status = r.run(Command(c.program));
      ASSERT_FALSE(status) << r.name << " " << c.program << " gave " << status->to_string();
      EXPECT_EQ(run_error_kind(*status.error()), RunError::Kind::Spawn);
      auto* os = dynamic_cast<const OsError*>(
          dynamic_cast<const RunError&>(*status.error()).cause().get());
      ASSERT_NE(os, nullptr) << status.error()->debug();
      EXPECT_EQ(os->code(), c.code) << r.name << " " << c.program;
      EXPECT_EQ(status.error()->message(), os->message());
    }
  }
  // A NUL byte anywhere the child would receive a C string is EINVAL, never a cut text.
  using namespace std::string_literals;
  const Command with_nul[] = {
      Command("/bin/true\0x"s),
      Command("/bin/sh").args({"-c", "exit 0\0; exit 1"s}),
      Command("/bin/true").env("A", "b\0c"s),
      Command("/bin/true").env("A\0B"s, "c"),
      Command("/bin/true").current_dir("/\0x"s),
  };
  for (const auto& r : kRunners) {
    for (const Command& c : with_nul) {
      auto status = r.run(c);
      ASSERT_FALSE(status) << r.name << " " << c.display() << " gave " << status->to_string();
      EXPECT_EQ(run_error_kind(*status.error()), RunError::Kind::Spawn);
      EXPECT_EQ(status.error()->message(), "Invalid argument (os error 22)") << r.name;
    }
  }
  // A working directory that does not exist is a start error too.
  auto bad_dir = command_output(child({"cwd"}).current_dir(dir / "missing"));
  ASSERT_FALSE(bad_dir);
  EXPECT_EQ(run_error_kind(*bad_dir.error()), RunError::Kind::Spawn);
}

TEST(RunnerTest, TheTimeLimitKillsAndReapsTheChild) {
  test_support::TempDir dir;
  int i = 0;
  for (const auto& r : kRunners) {
    // A child that ignores SIGTERM, and one that closed its pipes and so is only waited for.
    for (bool pipes_closed : {false, true}) {
      // The pid file comes last, so it shows that the child was in place before the limit
      // passed. A loaded machine may start it later than that: then the run is repeated with
      // a longer limit.
      bool in_place = false;
      for (auto limit : {300ms, 3000ms, 30000ms}) {
        auto pid_file = dir / ("pid" + std::to_string(i++));
        auto c = pipes_closed ? child({"close", "1", "close", "2", "pid-file", pid_file.string(),
                                       "sleep", "60000"})
                              : child({"ignore", "TERM", "pid-file", pid_file.string(), "sleep",
                                       "60000"});
        c.time_limit(limit);
        auto start = std::chrono::steady_clock::now();
        auto status = r.run(c);
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(status) << r.name << " gave " << status->to_string();
        EXPECT_EQ(run_error_kind(*status.error()), RunError::Kind::TimedOut) << r.name;
        EXPECT_LT(took, limit + 30s) << r.name;
        // The child was reaped when the run returned: its pid file is there or never will be.
        if (!std::filesystem::exists(pid_file)) continue;
        in_place = true;
        EXPECT_TRUE(process_gone(read_pid_file(pid_file))) << r.name << " left its child";
        break;
      }
      EXPECT_TRUE(in_place) << r.name << ": the child never wrote its pid file";
    }
  }
}

// The time limit ends what the child started too, not only the child.
TEST(RunnerTest, TheTimeLimitKillsTheChildsWholeProcessGroup) {
  test_support::TempDir dir;
  int i = 0;
  for (const auto& r : kRunners) {
    bool in_place = false;
    for (auto limit : {300ms, 3000ms, 30000ms}) {
      auto pid_file = dir / ("pid" + std::to_string(i++));
      Command c = Command("/bin/sh").args(
          {"-c", "sleep 60 & echo $! > '" + pid_file.string() + ".tmp' && mv '" +
                     pid_file.string() + ".tmp' '" + pid_file.string() + "'; wait"});
      c.time_limit(limit);
      auto status = r.run(c);
      ASSERT_FALSE(status) << r.name << " gave " << status->to_string();
      EXPECT_EQ(run_error_kind(*status.error()), RunError::Kind::TimedOut) << r.name;
      if (!std::filesystem::exists(pid_file)) continue;  // started too late: a longer limit
      in_place = true;
      pid_t grandchild = read_pid_file(pid_file);
      EXPECT_TRUE(ends_within(grandchild, 60s)) << r.name << " left what the child started";
      ::kill(grandchild, SIGKILL);
      break;
    }
    EXPECT_TRUE(in_place) << r.name << ": the child never wrote its pid file";
  }
}

// What a program killed with SIGKILL takes along: a child marked to end with it; with the whole
// tree also what the child started, in its group or not, still under the child or left behind,
// and also after the child has ended while the program still holds its run. Once the run is
// over, what the child left behind lives on, unless a keeper holds it. The same when every
// process of the program's name is killed at once, as a watchdog does.
TEST(RunnerTest, WhatEndsWithAKilledProgram) {
  enum class Mark { None, Child, Tree, Kept };
  enum class Moment { ChildRuns, ChildEnded, RunOver };
  struct Case {
    const char* name;
    Mark mark;
    Moment killed;
    bool by_name;
    bool child_ends, started_end;  // `child_ends` only where the child still runs
  };
  const Case cases[] = {
      {"unmarked", Mark::None, Moment::ChildRuns, false, false, false},
      {"marked", Mark::Child, Moment::ChildRuns, false, true, false},
      {"tree", Mark::Tree, Moment::ChildRuns, false, true, true},
      {"tree, child ended", Mark::Tree, Moment::ChildEnded, false, true, true},
      {"tree, run over", Mark::Tree, Moment::RunOver, false, true, false},
      {"kept, run over", Mark::Kept, Moment::RunOver, false, true, true},
      {"tree, by name", Mark::Tree, Moment::ChildRuns, true, true, true},
      {"tree, child ended, by name", Mark::Tree, Moment::ChildEnded, true, true, true},
      {"kept, run over, by name", Mark::Kept, Moment::RunOver, true, true, true},
  };
  // Unique among the processes of the machine, where other runs of this test may be killing.
  const std::string program_name = "killed-" + std::to_string(::getpid());
  // A background command in the child's group, and one left behind with no parent, outside
  // the group and holding none of the child's descriptors.
  const std::string script =
      "sleep 60 & echo $! > \"$1/started\"\n"
      "(setsid sleep 60 </dev/null >/dev/null 2>&1 & echo $! > \"$1/left\")\n"
      "echo $$ > \"$1/child.tmp\"; mv \"$1/child.tmp\" \"$1/child\"\n"
      "[ \"$2\" = exit ] && exit 0\n"
      "exec sleep 60\n";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
#ifdef TEP_TEST_UNDER_EMULATOR
    // Orphans are adopted by the guardian only where the kernel makes it their reaper.
    if (k.mark >= Mark::Tree && k.started_end) continue;
#endif
    test_support::TempDir dir;
    int to_test[2], from_test[2];
    ASSERT_EQ(::pipe(to_test), 0);
    ASSERT_EQ(::pipe(from_test), 0);
    pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      if (k.by_name) ::prctl(PR_SET_NAME, program_name.c_str());
      Command c = Command("/bin/sh").args({"-c", script, "sh", dir.path().string(),
                                           k.killed == Moment::ChildRuns ? "run" : "exit"});
      TreeKeeper keeper;
      if (k.mark == Mark::Child) c.end_with_parent();
      if (k.mark == Mark::Tree) c.end_tree_with_parent();
      if (k.mark == Mark::Kept) c.end_tree_with_parent(keeper);
      auto started = spawn(c);
      if (!started) ::_exit(1);
      if (k.killed != Moment::ChildRuns && !started->wait()) ::_exit(1);
      if (k.killed == Moment::RunOver) Child over(std::move(*started));  // dropped here
      (void)!::write(to_test[1], "x", 1);
      char never;
      (void)!::read(from_test[0], &never, 1);
      ::_exit(0);
    }
    char ready;
    ASSERT_EQ(::read(to_test[0], &ready, 1), 1) << "the program failed to start its child";
    pid_t child_pid = read_pid_file(dir / "child");
    pid_t started = read_pid_file(dir / "started"), left = read_pid_file(dir / "left");
    if (k.by_name)
      EXPECT_GE(test_support::kill_every_process_named(program_name), 1);
    else
      ::kill(program, SIGKILL);
    ASSERT_EQ(::waitpid(program, nullptr, 0), program);
    for (int fd : {to_test[0], to_test[1], from_test[0], from_test[1]}) ::close(fd);
    if (k.killed == Moment::ChildRuns) {
      EXPECT_EQ(ends_within(child_pid, k.child_ends ? 60s : 200ms), k.child_ends) << "the child";
    }
    for (pid_t pid : {started, left})
      EXPECT_EQ(ends_within(pid, k.started_end ? 60s : 200ms), k.started_end)
          << (pid == started ? "the background command" : "what was left behind");
    for (pid_t pid : {child_pid, started, left}) ::kill(pid, SIGKILL);
  }
}

// What a kill by name matches (the process name; the arguments for `pkill -f`) is the
// guardian's own, never the program's.
TEST(RunnerTest, TheGuardianBearsANameOfItsOwn) {
  Command c = Command("/bin/sh").args(
      {"-c", "cat /proc/$PPID/comm; tr '\\0' '\\n' < /proc/$PPID/cmdline | grep . || true"});
  auto run = command_output(guarded(c));
  ASSERT_TRUE(run) << run.error()->message();
#ifdef TEP_TEST_UNDER_EMULATOR
  // An emulator shows its own arguments.
  EXPECT_TRUE(run->out.starts_with("tree-guardian\n")) << run->out;
#else
  EXPECT_EQ(run->out, "tree-guardian\ntree-guardian\n");
#endif
}

// A keeper holds what its children left running after their runs: ending it ends all of that
// before it returns; letting it go leaves it running.
TEST(RunnerTest, AKeeperEndsWhatItsChildrenLeftOrLetsItGo) {
#ifdef TEP_TEST_UNDER_EMULATOR
  GTEST_SKIP() << "orphans are adopted by a guardian only where the kernel makes it their reaper";
#endif
  const std::string script =
      "sleep 60 </dev/null >/dev/null 2>&1 & echo $! > \"$1/started-$2\"\n"
      "(setsid sleep 60 </dev/null >/dev/null 2>&1 & echo $! > \"$1/left-$2\")\n"
      "exit $3\n";
  for (bool end : {true, false}) {
    SCOPED_TRACE(end ? "ended" : "let go");
    test_support::TempDir dir;
    std::vector<pid_t> leftovers;
    {
      TreeKeeper keeper;
      // Two children, the second failing, as hooks run one after another.
      for (const char* run : {"0", "1"}) {
        Command c = Command("/bin/sh").args({"-c", script, "sh", dir.path().string(), run, run});
        auto ran = run_command_captured(c.end_tree_with_parent(keeper));
        ASSERT_TRUE(ran) << ran.error()->message();
        EXPECT_EQ(ran->status.to_string(),
                  run == std::string("0") ? "exit status: 0" : "exit status: 1");
        for (const char* what : {"started-", "left-"})
          leftovers.push_back(read_pid_file(dir / (what + std::string(run))));
      }
      for (pid_t pid : leftovers) EXPECT_FALSE(process_gone(pid)) << pid << " ended too early";
      if (end)
        keeper.end_all();
      else
        keeper.let_go();
    }
    for (pid_t pid : leftovers) {
      EXPECT_EQ(process_gone(pid), end) << pid;
      ::kill(pid, SIGKILL);
    }
  }
}

// A lock whose descriptor the keeper hands to its guardians stays held after the program is
// killed until what the guardians end has ended: the next holder never meets it.
TEST(RunnerTest, AKeptGuardianHoldsTheLockUntilWhatItEndsHasEnded) {
#ifdef TEP_TEST_UNDER_EMULATOR
  GTEST_SKIP() << "orphans are adopted by a guardian only where the kernel makes it their reaper";
#endif
  test_support::TempDir dir;
  const auto lock_path = dir / "lock";
  auto try_lock = [&] {
    UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
  };
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) ::_exit(1);
    TreeKeeper keeper(lock);
    Command c = Command("/bin/sh").args(
        {"-c",
         "sleep 60 </dev/null >/dev/null 2>&1 & echo $! > \"$1/daemon\"; echo $PPID > \"$1/g\"",
         "sh", dir.path().string()});
    if (!run_command_captured(c.end_tree_with_parent(keeper))) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char x;
  ASSERT_EQ(::read(ready[0], &x, 1), 1) << "the program failed to run its child";
  ::close(ready[0]);
  pid_t guardian = read_pid_file(dir / "g"), daemon = read_pid_file(dir / "daemon");
  // Held back from ending anything until the program is gone.
  ASSERT_EQ(::kill(guardian, SIGSTOP), 0);
  ::kill(program, SIGKILL);
  ASSERT_EQ(::waitpid(program, nullptr, 0), program);
  EXPECT_FALSE(try_lock()) << "the lock was free while the daemon still ran";
  ::kill(guardian, SIGCONT);
  // For as long as a loaded machine may need to run the guardian.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool locked = false;
  while (!(locked = try_lock()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(locked) << "the guardian kept the lock";
  EXPECT_TRUE(process_gone(daemon)) << "the lock was free while the daemon still ran";
  ::kill(daemon, SIGKILL);
}

// A daemon started by the child keeps both pipes open: the run still ends, with the child's
// status and what it wrote, while the daemon lives on.
TEST(RunnerTest, PipesHeldOpenByADescendantAreClosedSoonAfterTheChildExited) {
  test_support::TempDir dir;
  auto pid_file = dir / "daemon";
  Command c = Command("/bin/sh").args(
      {"-c", "sleep 60 & echo $! > '" + pid_file.string() + "'; echo out; echo err >&2; exit 3"});
  for (const Runner& r : kRunners) {
    if (std::string_view(r.name).starts_with("run_inherited")) continue;
    std::filesystem::remove(pid_file);
    auto status = r.run(c);
    ASSERT_TRUE(status) << r.name << ": " << status.error()->message();
    EXPECT_EQ(status->to_string(), "exit status: 3") << r.name;
    pid_t daemon = read_pid_file(pid_file);
    EXPECT_FALSE(process_gone(daemon)) << r.name << ": the run waited for the daemon";
    ::kill(daemon, SIGKILL);
  }
  auto captured = run_command_captured(c);
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->out.bytes, "out\n");
  EXPECT_EQ(captured->err.bytes, "err\n");
  ::kill(read_pid_file(pid_file), SIGKILL);
}

TEST(RunnerTest, AnAbandonedRunKillsTheChild) {
  for (bool under_guardian : {false, true}) {
    SCOPED_TRACE(under_guardian ? "under a guardian" : "plain");
    test_support::TempDir dir;
    auto pid_file = dir / "pid";
    auto c = child({"pid-file", pid_file.string(), "err", "first", "sleep", "60000"});
    EXPECT_THROW(
        (void)run_command_streaming(under_guardian ? guarded(c) : c,
                                    [](const std::string&) { throw std::runtime_error("stop"); }),
        std::runtime_error);
    EXPECT_TRUE(process_gone(read_pid_file(pid_file)));
  }
}

TEST(RunnerTest, ChildrenInheritNoDescriptorSignalMaskOrIgnoredSigpipe) {
  // A descriptor opened without close-on-exec, a blocked signal and an ignored SIGPIPE, as a
  // careless library or a signal-handling thread would leave them.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);

  auto run = run_command_captured(child({"fds", "signals"}));
  auto inherited = command_output(child({"fds"}));
  auto under_guardian = run_command_captured(guarded(child({"fds", "signals"})));

  ::signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(leaked);
  ASSERT_TRUE(run) << run.error()->message();
  ASSERT_TRUE(inherited) << inherited.error()->message();
  ASSERT_TRUE(under_guardian) << under_guardian.error()->message();
  // Standard input is inherited; it may be closed when the tests run without one.
  const std::string fds = ::fcntl(0, F_GETFD) >= 0 ? "fds: 0 1 2\n" : "fds: 1 2\n";
  EXPECT_EQ(run->out.bytes, fds + "mask: none\nsigpipe: default\n");
  EXPECT_EQ(inherited->out, fds);
  EXPECT_EQ(under_guardian->out.bytes, run->out.bytes);
}

TEST(RunnerTest, EnvironmentAdditionsAndWorkingDirectoryReachTheChild) {
  test_support::TempDir dir;
  ::setenv("TEP_RUNNER_TEST_KEPT", "kept", 1);
  ::setenv("TEP_RUNNER_TEST_OVER", "old", 1);
  auto c = child({"env", "TEP_RUNNER_TEST_KEPT", "env", "TEP_RUNNER_TEST_OVER", "env",
                  "PROFILE_OLD_GENERATION", "env", "TEP_RUNNER_TEST_UNSET", "cwd"})
               .env("TEP_RUNNER_TEST_OVER", "first")
               .env("PROFILE_OLD_GENERATION", "")
               .env("TEP_RUNNER_TEST_OVER", "new")
               .current_dir(dir.path());
  auto run = command_output(c);
  auto under_guardian = command_output(guarded(c));
  ::unsetenv("TEP_RUNNER_TEST_KEPT");
  ::unsetenv("TEP_RUNNER_TEST_OVER");
  ASSERT_TRUE(run) << run.error()->message();
  EXPECT_EQ(run->out,
            "TEP_RUNNER_TEST_KEPT=kept\nTEP_RUNNER_TEST_OVER=new\nPROFILE_OLD_GENERATION=\n"
            "TEP_RUNNER_TEST_UNSET unset\n" +
                std::filesystem::canonical(dir.path()).string() + "\n");
  ASSERT_TRUE(under_guardian) << under_guardian.error()->message();
  EXPECT_EQ(under_guardian->out, run->out);
}

}  // namespace
}  // namespace platform
