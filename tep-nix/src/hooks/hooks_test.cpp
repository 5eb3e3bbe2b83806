/*
 * Tests run_generation_hooks with shell hooks written into a temporary generation directory. Each
 * hook appends its name and PROFILE_NEW_GENERATION to a trace file, so the trace shows which hooks
 * ran, in what order and with what environment. Log events are captured as text lines. The tests
 * cover ordering, an override directory, missing, empty and unreadable hooks directories, each
 * kind of refused entry, exit codes, signals and exec failures. The last test checks that hooks
 * and what they start die when the program running them is killed.
 */
#include "tep-nix/src/hooks/hooks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/command.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tep_nix {
namespace {

namespace fs = std::filesystem;

class HooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The generation directory exists, but it has no hooks directory until a test creates one.
    fs::create_directories(gen());
    // Discards events logged before this test so that events() returns only this test's lines.
    test_support::text_log_capture().take();
  }

  fs::path gen() const { return dir_.path() / "7-link.tmp"; }
  fs::path hooks() const { return gen() / "hooks"; }
  fs::path trace() const { return dir_.path() / "trace"; }

  // A shell hook that appends its name and PROFILE_NEW_GENERATION to the trace file, then runs
  // `tail`.
  void hook(const fs::path& at, const std::string& tail = "", fs::perms perms = fs::perms(0755)) {
    // Creates any missing parent, so the first hook also creates the hooks directory.
    fs::create_directories(at.parent_path());
    test_support::write_file(at, "#!/bin/sh\necho \"${0##*/} $PROFILE_NEW_GENERATION\" >> '" +
                                     trace().string() + "'\n" + tail);
    fs::permissions(at, perms);
  }

  std::string traced() {
    // With no trace file, no hook ran.
    return fs::exists(trace()) ? test_support::read_file(trace()) : std::string();
  }

  // The error message with "$H" for the hooks directory, or "ok".
  std::string run(const std::optional<fs::path>& override_dir = std::nullopt) {
    // Uses the fixture's TreeKeeper, so what the hooks leave running is held for the life of the
    // test.
    auto r = run_generation_hooks(gen(), "hooks", override_dir, leftovers_);
    if (r) return "ok";
    std::string m = r.error().message();
    // Every occurrence of the hooks directory is replaced, so expected messages do not depend on
    // the temporary path.
    std::string h = (override_dir ? *override_dir : hooks()).string();
    for (auto at = m.find(h); at != std::string::npos; at = m.find(h))
      m.replace(at, h.size(), "$H");
    return m;
  }

  std::vector<std::string> events() { return test_support::text_log_capture().take_lines(); }

  test_support::TempDir dir_;
  platform::TreeKeeper leftovers_;
};

// Names sort by bytes, so both "10-" hooks run before "2-a". A link to an executable elsewhere
// runs under the link's own name.
TEST_F(HooksTest, RunInBytewiseNameOrderWithTheNewGenerationInTheEnvironment) {
  hook(hooks() / "10-b");
  hook(hooks() / "2-a");
  hook(hooks() / "10-a");
  hook(dir_.path() / "elsewhere" / "real");
  fs::create_symlink(dir_.path() / "elsewhere" / "real", hooks() / "3-linked");
  EXPECT_EQ(run(), "ok");
  std::string g = gen().string();
  EXPECT_EQ(traced(), "10-a " + g + "\n10-b " + g + "\n2-a " + g + "\n3-linked " + g + "\n");
  std::string h = hooks().string();
  EXPECT_EQ(
      events(),
      (std::vector<std::string>{
          "INFO tep_nix::hooks: executing hook hook_path=\"" + h + "/10-a\"",
          "DEBUG tep_nix::hooks: hook completed successfully hook_path=\"" + h + "/10-a\" output=",
          "INFO tep_nix::hooks: executing hook hook_path=\"" + h + "/10-b\"",
          "DEBUG tep_nix::hooks: hook completed successfully hook_path=\"" + h + "/10-b\" output=",
          "INFO tep_nix::hooks: executing hook hook_path=\"" + h + "/2-a\"",
          "DEBUG tep_nix::hooks: hook completed successfully hook_path=\"" + h + "/2-a\" output=",
          "INFO tep_nix::hooks: executing hook hook_path=\"" + h + "/3-linked\"",
          "DEBUG tep_nix::hooks: hook completed successfully hook_path=\"" + h +
              "/3-linked\" output=",
      }));
}

TEST_F(HooksTest, AnOverrideDirectoryReplacesTheGenerationsOwnHooks) {
  hook(hooks() / "own");
  fs::path outside = dir_.path() / "override";
  // The override's hook prints "done", which becomes the output field of its completion event.
  hook(outside / "other", "echo done\n");
  EXPECT_EQ(run(outside), "ok");
  EXPECT_EQ(traced(), "other " + gen().string() + "\n");
  auto ev = events();
  // One executing event and one completion event: the generation's own hook is never looked at.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1], "DEBUG tep_nix::hooks: hook completed successfully hook_path=\"" +
                       outside.string() + "/other\" output=done");
}

TEST_F(HooksTest, NoHooksDirectoryOrAnEmptyOneRunsNothing) {
  EXPECT_EQ(run(), "ok");
  EXPECT_EQ(events(), std::vector<std::string>{
                          "DEBUG tep_nix::hooks: hooks directory does not exist, skipping "
                          "hooks_dir=\"" +
                          hooks().string() + "\""});
  // An existing but empty directory logs a different skip message than a missing one.
  fs::create_directories(hooks());
  EXPECT_EQ(run(), "ok");
  EXPECT_EQ(events(),
            std::vector<std::string>{"DEBUG tep_nix::hooks: hooks directory is empty, skipping "
                                     "hooks_dir=\"" +
                                     hooks().string() + "\""});
}

TEST_F(HooksTest, AHooksDirectoryThatCannotBeExaminedIsAnErrorNotASkip) {
  fs::create_symlink("loop", gen() / "loop");
  fs::create_symlink("loop", gen() / "hooks");  // hooks -> loop -> loop ...
  // After this, loop points to hooks and hooks points to loop, so resolving hooks fails with
  // ELOOP; the test requires an error, not a skip.
  fs::remove(gen() / "loop");
  fs::create_symlink("hooks", gen() / "loop");
  EXPECT_EQ(run(),
            "failed to read directory '$H': Too many levels of symbolic links (os error 40)");
}

// One refused entry: the name of the instantiated test, a function that creates the entry inside
// the hooks directory, and the expected message.
struct ListingCase {
  std::string name;
  std::function<void(const fs::path& hooks)> make;
  std::string message;
};

class HookListing : public HooksTest, public ::testing::WithParamInterface<ListingCase> {};

// Each case adds one bad entry beside a good hook that sorts first: nothing may run.
TEST_P(HookListing, IsRefusedBeforeAnyHookRuns) {
  // "0-first" would sort first and run first, so an empty trace proves the checks end before any
  // hook starts.
  hook(hooks() / "0-first");
  GetParam().make(hooks());
  EXPECT_EQ(run(), GetParam().message);
  EXPECT_EQ(traced(), "");
}

// A dot-file fails like any other entry. The link to "data" passes stat but has no execute bit.
// The dangling link fails the stat itself.
const ListingCase kListingCases[] = {
    {"NonExecutableFile",
     [](const fs::path& h) { test_support::write_file(h / "5-plain", "#!/bin/sh\n"); },
     "entry '$H/5-plain' is not a regular executable file"},
    {"HiddenFilesAreNotSkipped",
     [](const fs::path& h) { test_support::write_file(h / ".note", ""); },
     "entry '$H/.note' is not a regular executable file"},
    {"Directory", [](const fs::path& h) { fs::create_directories(h / "5-dir"); },
     "entry '$H/5-dir' is not a regular executable file"},
    {"LinkToANonExecutable",
     [](const fs::path& h) {
       test_support::write_file(h.parent_path() / "data", "");
       fs::create_symlink(h.parent_path() / "data", h / "5-data");
     },
     "entry '$H/5-data' is not a regular executable file"},
    {"DanglingLink", [](const fs::path& h) { fs::create_symlink("/does/not/exist", h / "5-gone"); },
     "failed to stat entry '$H/5-gone': No such file or directory (os error 2)"},
    {"NonUtf8Name",
     [](const fs::path& h) {
       // The name contains a byte that is not valid UTF-8 while the file is executable, so only
       // the name check can refuse it.
       test_support::write_file(h / "5-\xff", "#!/bin/sh\n");
       fs::permissions(h / "5-\xff", fs::perms(0700));
     },
     "entry '$H/5-\xef\xbf\xbd' has a non-UTF-8 filename"},
};

INSTANTIATE_TEST_SUITE_P(Entries, HookListing, ::testing::ValuesIn(kListingCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(HooksTest, AHooksPathThatIsAFileCannotBeListed) {
  // A regular file at the hooks path exists, so listing is tried, and list_dir fails with ENOTDIR.
  test_support::write_file(hooks(), "");
  EXPECT_EQ(run(), "failed to read directory '$H': Not a directory (os error 20)");
}

TEST_F(HooksTest, AFailingHookStopsTheRunWithItsExitCodeAndOutput) {
  // The hook writes to both streams and exits 3. The message uses standard error, and 2-later
  // never runs.
  hook(hooks() / "1-fails", "echo 'to stdout'\necho 'disk full' >&2\nexit 3\n");
  hook(hooks() / "2-later");
  EXPECT_EQ(run(), "hook '1-fails' failed with exit code 3: disk full");
  EXPECT_EQ(traced(), "1-fails " + gen().string() + "\n");
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  // Wait status 768 is exit code 3 moved into the second byte.
  EXPECT_EQ(ev[1], "WARN tep_nix::hooks: hook failed hook_path=\"" + hooks().string() +
                       "/1-fails\" status=ExitStatus(unix_wait_status(768)) output=disk full");
}

TEST_F(HooksTest, AFailingHookWithOnlyStandardOutputShowsThatOutput) {
  // With nothing on standard error, the message falls back to standard output.
  hook(hooks() / "x", "echo 'only here'\nexit 1\n");
  EXPECT_EQ(run(), "hook 'x' failed with exit code 1: only here");
}

TEST_F(HooksTest, ASignalledHookIsReportedWithoutAnExitCode) {
  // The shell sends SIGTERM to itself, which gives wait status 15 and no exit code.
  hook(hooks() / "x", "echo 'going down' >&2\nkill -TERM $$\n");
  EXPECT_EQ(run(), "hook 'x' was terminated by signal: going down");
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1], "WARN tep_nix::hooks: hook failed hook_path=\"" + hooks().string() +
                       "/x\" status=ExitStatus(unix_wait_status(15)) output=going down");
}

TEST_F(HooksTest, AHookThatCannotBeStartedIsAnExecuteError) {
  fs::create_directories(hooks());
  // The file has execute permission but is not a program the system can run, so exec fails with
  // ENOEXEC and the hook never starts.
  test_support::write_file(hooks() / "garbage",
                           "\x7f"
                           "ELFnot really");
  fs::permissions(hooks() / "garbage", fs::perms(0755));
  EXPECT_EQ(run(), "failed to execute hook 'garbage': Exec format error (os error 8)");
}

// A hook is worth nothing once the program that ran it is gone: killed with the program, it
// cannot go on beside the next run, which finds the profile lock free. Nor can what it started,
// nor what an earlier hook left running, also when every process of the program's name is
// killed at once.
TEST_F(HooksTest, HooksAndWhatTheyStartedEndWhenTheProgramRunningThemIsKilled) {
  struct Case {
    const char* name;
    bool later_hook_runs;  // the kill comes while a second hook runs, the first having exited
    // When true, the program is killed through its process name instead of its pid.
    bool by_name;
  };
  const Case cases[] = {
      {"during the hook", false, false},
      {"during a later hook", true, false},
      {"by name, during the hook", false, true},
      {"by name, during a later hook", true, true},
  };
  // Unique among the processes of the machine, where other runs of this test may be killing.
  const std::string program_name = "hooks-" + std::to_string(::getpid());
  // Opening a FIFO for reading blocks until a hook opens it for writing, and the read ends when
  // that hook closes it, so the test waits exactly until each hook has reported.
  const fs::path fifo = dir_.path() / "pid";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Clears the previous case's hooks so that only this case's hooks run.
    fs::remove_all(hooks());
    // Each hook writes its own id; the first also that of its background command.
    hook(hooks() / "1-start", "sleep 60 &\necho $$ $! > '" + fifo.string() + "'\n" +
                                  (k.later_hook_runs ? "exit 0\n" : "exec sleep 60\n"));
    // Only the later-hook cases add 2-hold, which reports its id and then becomes a long sleep
    // through exec, keeping the same pid.
    if (k.later_hook_runs)
      hook(hooks() / "2-hold", "echo $$ > '" + fifo.string() + "'\nexec sleep 60\n");
    // The forked child is the program that gets killed. With by_name it first renames itself
    // through PR_SET_NAME so that it can be killed by that name.
    pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      if (k.by_name) ::prctl(PR_SET_NAME, program_name.c_str());
      (void)run();
      ::_exit(0);
    }
    // Opened once a hook writes to it.
    std::string text = test_support::read_file(fifo);
    // The second read waits for 2-hold, and the space keeps the two texts apart.
    if (k.later_hook_runs) text += " " + test_support::read_file(fifo);
    std::vector<pid_t> pids;  // the first hook, its background command, the second hook
    // Reads the ids separated by whitespace; stol reports how many characters it used, which moves
    // the cursor forward.
    for (std::size_t at = 0; at < text.size();) {
      std::size_t used = 0;
      pids.push_back(static_cast<pid_t>(std::stol(text.substr(at), &used)));
      at += used;
      while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    }
    // Two ids when the first hook keeps running, three when a second hook runs.
    ASSERT_EQ(pids.size(), k.later_hook_runs ? 3u : 2u) << text;
    std::vector<int> watches;
    // pidfd_open gives a descriptor that polls readable once its process exits. It returns -1 for
    // a process that is already gone, such as a first hook that has exited.
    for (pid_t pid : pids) watches.push_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // Either kills every process with the program's name or sends SIGKILL to the forked program
    // alone.
    if (k.by_name)
      EXPECT_GE(test_support::kill_every_process_named(program_name), 1);
    else
      ::kill(program, SIGKILL);
    // Reaps the program, so it is gone before the checks begin.
    ASSERT_EQ(::waitpid(program, nullptr, 0), program);
    for (std::size_t i = 0; i < pids.size(); ++i) {
      // Index 1 is always the first hook's background sleep.
      const bool background = i == 1;
#ifdef TEP_TEST_UNDER_EMULATOR
      // Orphans are adopted by the hook's guardian only where the kernel makes it their reaper.
      const bool checked = !background;
#else
      const bool checked = true;
#endif
      // A hook that has exited is gone already.
      pollfd p{watches[i], POLLIN, 0};
      // Waits up to 60 seconds for each watched process; poll returning 1 means it ended along
      // with the program.
      if (checked && watches[i] >= 0) {
        EXPECT_EQ(::poll(&p, 1, 60000), 1)
            << (background ? "the first hook's background command" : "a hook")
            << " outlived the program";
      }
      // Kills anything still running and closes its descriptor, so no sleep outlives the case.
      if (watches[i] < 0) continue;
      ::kill(pids[i], SIGKILL);
      ::close(watches[i]);
    }
  }
}

}  // namespace
}  // namespace tep_nix
