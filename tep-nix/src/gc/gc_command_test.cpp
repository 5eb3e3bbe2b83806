/*
 * Runs run_gc_command end to end in a temporary directory. Each test builds a profile of N-link
 * directories and writes gc.json. An executable nix-collect-garbage script placed first on PATH
 * touches a "swept" mark when it runs. The tests then check the remaining entries, whether the
 * script ran, and the resulting error chain or log.
 */
#include "tep-nix/src/gc/gc_command.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tep-nix/src/profile/profile_lock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tep_nix {
namespace {

namespace fs = std::filesystem;
using test_support::lock_waiter_on;
using test_support::TempDir;

// Sorted so comparisons do not depend on directory iteration order.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A profile of generations 1..count and a stand-in collector on PATH that leaves a mark when it
// runs: the tests here are about what happens around the sweep, not the sweep itself.
class GcCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved so TearDown can restore PATH. The temporary directory is prepended so its script is
    // found before any installed collector.
    old_path_ = ::getenv("PATH");
    ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
    collector("echo '0 store paths deleted, 0.00 MiB freed'\n");
    options_.gc_config = dir_ / "gc.json";
    options_.profile_dir = dir_ / "tep";
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // Each call overwrites the script. The touch runs before the body, so the mark appears even when
  // the body exits non-zero.
  void collector(const std::string& body) {
    auto script = dir_ / "nix-collect-garbage";
    test_support::write_file(script,
                             "#!/bin/sh\ntouch '" + (dir_ / "swept").string() + "'\n" + body);
    ::chmod(script.c_str(), 0755);
  }
  void generations(std::uint32_t count) {
    for (std::uint32_t n = 1; n <= count; ++n)
      fs::create_directories(options_.profile_dir / (std::to_string(n) + "-link"));
  }
  bool swept() const { return fs::exists(dir_ / "swept"); }

  TempDir dir_;
  std::string old_path_;
  GcOptions options_;
};

TEST_F(GcCommandTest, ABadConfigEndsTheCommandBeforeTheProfileIsTouched) {
  generations(3);
  // Each of these texts fails parsing. Because the profile holds no .lock entry afterwards, the
  // lock was never taken and nothing was pruned.
  for (const char* text : {R"({"keep_generations": 0, "keep_generations": 0})",
                           R"({"periodic": "sometimes"})", "[0, 7, [1], \"enabled\", 5]"}) {
    SCOPED_TRACE(text);
    test_support::write_file(dir_ / "gc.json", text);
    auto done = run_gc_command(options_, nullptr);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error()->message().starts_with("failed to parse gc config at " +
                                                    (dir_ / "gc.json").string() + ": "))
        << done.error()->message();
    EXPECT_EQ(entries(options_.profile_dir),
              (std::vector<std::string>{"1-link", "2-link", "3-link"}));
    EXPECT_FALSE(swept());
  }
}

// First run keeps 1 of 4, and the given list {2} replaces the file's {1}, so 2 and 4 stay. The
// second run recreates 1 and 3; the empty list keeps the file's {1}, so 1 and 4 stay.
TEST_F(GcCommandTest, TheFileListIsReplacedOnlyByAGivenList) {
  test_support::write_file(dir_ / "gc.json",
                           R"({"keep_generations": 1, "protected_generations": [1]})");
  generations(4);
  options_.protected_generations = {2};
  ASSERT_TRUE(run_gc_command(options_, nullptr));
  EXPECT_EQ(entries(options_.profile_dir), (std::vector<std::string>{".lock", "2-link", "4-link"}));

  generations(3);
  options_.protected_generations = {};
  ASSERT_TRUE(run_gc_command(options_, nullptr));
  EXPECT_EQ(entries(options_.profile_dir), (std::vector<std::string>{".lock", "1-link", "4-link"}));
  EXPECT_TRUE(swept());
}

TEST_F(GcCommandTest, AFailedSweepNamesWhatPruningRemoved) {
  generations(4);
  // Keeping 1 of 4 removes three entries, and that count leads the Sweep message ahead of the
  // collector's own error chain.
  options_.keep_generations = 1;
  collector("echo 'error: cannot delete path' >&2\nexit 1\n");
  auto done = run_gc_command(options_, nullptr);
  ASSERT_FALSE(done);
  EXPECT_EQ(platform::error_chain(*done.error()),
            (std::vector<std::string>{
                "store collection failed after removing 3 profile entries: nix-collect-garbage "
                "failed: nix-collect-garbage exited with exit status: 1: error: cannot delete "
                "path\n",
                "nix-collect-garbage failed: nix-collect-garbage exited with exit status: 1: "
                "error: cannot delete path\n",
                "nix-collect-garbage exited with exit status: 1: error: cannot delete path\n"}));
  EXPECT_EQ(entries(options_.profile_dir), (std::vector<std::string>{".lock", "4-link"}));
  // The lock was given back on the way out.
  auto fd = open_profile_lock_file(options_.profile_dir);
  ASSERT_TRUE(fd);
  auto again = platform::try_lock_exclusive(std::move(*fd));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_value());
}

TEST_F(GcCommandTest, APruningFailureIsLoggedAndTheSweepStillRuns) {
  auto& log = test_support::text_log_capture();
  generations(3);
  // A regular file named current makes generation cleanup fail with nothing removed. The sweep
  // still runs and the command succeeds.
  test_support::write_file(options_.profile_dir / "current", "3-link");
  // Discards lines captured earlier so only this run's output is compared.
  log.take();
  ASSERT_TRUE(run_gc_command(options_, nullptr));
  EXPECT_TRUE(swept());
  EXPECT_EQ(log.take_lines(), (std::vector<std::string>{
                                  "WARN tep_nix::gc: generation cleanup failed; sweeping what it "
                                  "unrooted error=generation cleanup failed: Invalid argument (os "
                                  "error 22) removed=0"}));
}

TEST_F(GcCommandTest, AProfileThatCannotBeLockedIsLock) {
  test_support::write_file(dir_ / "file", "");
  // The profile's parent is a regular file, so creating the profile directory fails with ENOTDIR.
  // This surfaces as GcError::Lock, and the collector never runs.
  options_.profile_dir = dir_ / "file" / "tep";
  auto done = run_gc_command(options_, nullptr);
  ASSERT_FALSE(done);
  EXPECT_EQ(platform::error_chain(*done.error()).front(),
            "failed to lock the profile: failed to create directory '" +
                options_.profile_dir.string() + "': Not a directory (os error 20)");
  EXPECT_FALSE(swept());
}

TEST_F(GcCommandTest, WaitsForAProfileChangeHoldingTheLock) {
  generations(3);
  options_.keep_generations = 1;
  // The pipes order the two processes. ready says the child holds the lock, go lets the child
  // finish, and seen carries the child's view of 1-link while still locked.
  int ready[2], go[2], seen[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(seen), 0);
  // The child takes the profile lock and reports L, or E on failure. It then holds the lock until
  // the parent writes to go.
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto lock = lock_profile(options_.profile_dir);
    char c = lock ? 'L' : 'E';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(go[0], &c, 1);
    // What a profile change would see at the end of its work, still under the lock.
    c = fs::exists(options_.profile_dir / "1-link") ? 'Y' : 'N';
    (void)!::write(seen[1], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  struct stat st {};
  // The lock file's inode identifies the lock that gc must be seen queued on.
  ASSERT_EQ(::stat((options_.profile_dir / ".lock").c_str(), &st), 0);

  platform::Result<void> result;
  std::thread gc([&] { result = run_gc_command(options_, nullptr); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls for up to 20 seconds for a waiter on that inode before letting the child finish.
  while (!lock_waiter_on(st.st_ino) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  bool waited = lock_waiter_on(st.st_ino);
  c = 'g';
  (void)!::write(go[1], &c, 1);
  ASSERT_EQ(::read(seen[0], &c, 1), 1);
  int status = 0;
  ::waitpid(holder, &status, 0);
  gc.join();
  EXPECT_TRUE(waited) << "gc never queued for the profile lock";
  // Y means 1-link still existed at the end of the child's locked section, so gc pruned only
  // afterwards.
  EXPECT_EQ(c, 'Y') << "gc pruned while the lock was held";
  ASSERT_TRUE(result) << result.error()->message();
  // With keep 1 of 3, only the newest generation and the lock file remain.
  EXPECT_EQ(entries(options_.profile_dir), (std::vector<std::string>{".lock", "3-link"}));
  for (int fd : {ready[0], ready[1], go[0], go[1], seen[0], seen[1]}) ::close(fd);
}

}  // namespace
}  // namespace tep_nix
