/*
 * Tests the flock wrappers across processes. A forked child or a shell holds or probes the same
 * lock file, and pipes order the two sides. The tests check that a blocked waiter is released only
 * when the holder exits and that it survives a signal. They also check that try_lock tells
 * contention apart from errors and that lock descriptors do not reach exec'd children.
 */
#include "platform/fs/lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fs/fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace platform {
namespace {

using test_support::TempDir;

// Runs `body` in a forked child and returns its exit code.
template <class F>
int in_child(F body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 100 stands for a child that did not exit normally, so it never matches a body's own 0 to 3.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(FileLockTest, TryLockTellsHeldElsewhereApartFromErrors) {
  TempDir dir;
  auto path = dir / ".lock";
  // The child opens its own descriptor, a separate open file, so its flock conflicts with this
  // lock even though fork copied this descriptor.
  auto held = lock_exclusive(*open_lock_file(path));
  ASSERT_TRUE(held);
  int code = in_child([&] {
    const auto open_fds = [] {
      // Counts /proc/self/fd entries; the iterator's own descriptor is counted in both calls
      // alike.
      return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                           std::filesystem::directory_iterator());
    };
    const auto before = open_fds();
    auto r = try_lock_exclusive(*open_lock_file(path));
    if (!r) return 1;
    if (r->has_value()) return 2;
    return open_fds() == before ? 0 : 3;  // 0: held elsewhere, and the descriptor is closed
  });
  EXPECT_EQ(code, 0);
  // A descriptor that cannot be locked is an error, not "held elsewhere".
  auto bad = try_lock_exclusive(UniqueFd(999999));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), EBADF);
}

TEST(FileLockTest, BlockingWaiterProceedsWhenTheHolderExits) {
  TempDir dir;
  auto path = dir / ".lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    auto l = lock_exclusive(*open_lock_file(path));
    char c = 'x';
    (void)!::write(ready[1], &c, 1);
    ::usleep(200 * 1000);
    // Written while the lock is still held: a waiter that finds it did wait for the exit.
    test_support::write_file(dir / "released", "");
    ::_exit(l ? 0 : 1);
  }
  char c;
  // Waits until the holder has the lock, so the lock_exclusive below has to block.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto mine = lock_exclusive(*open_lock_file(path));
  ASSERT_TRUE(mine);
  EXPECT_TRUE(std::filesystem::exists(dir / "released")) << "the lock was granted before the holder left";
  int status = 0;
  EXPECT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

// Write end of the signalled pipe; the handler does nothing but call write, which may be called
// from a signal handler.
int g_signal_note = -1;
void note_signal(int) {
  char c = 's';
  (void)!::write(g_signal_note, &c, 1);
}

TEST(FileLockTest, WaitInterruptedByASignalGoesOnWaiting) {
  TempDir dir;
  auto path = dir / ".lock";
  int ready[2], signalled[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(signalled), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    auto l = lock_exclusive(*open_lock_file(path));
    char c = 'x';
    (void)!::write(ready[1], &c, 1);
    // Leaves only once the waiter's signal was handled, so that signal hits the wait.
    (void)!::read(signalled[0], &c, 1);
    ::_exit(l ? 0 : 1);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  g_signal_note = signalled[1];
  struct sigaction sa {}, old {};
  sa.sa_handler = note_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the kernel hands EINTR to the waiter
  ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);
  // One-shot SIGALRM after 100 ms, while the parent is blocked in lock_exclusive; the handler's
  // write lets the holder exit, so the retried flock is granted.
  itimerval timer{};
  timer.it_value.tv_usec = 100 * 1000;
  ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);
  auto mine = lock_exclusive(*open_lock_file(path));
  ::sigaction(SIGALRM, &old, nullptr);
  EXPECT_TRUE(mine) << mine.error().message();
  int status = 0;
  EXPECT_EQ(::waitpid(holder, &status, 0), holder);
  for (int fd : {ready[0], ready[1], signalled[0], signalled[1]}) ::close(fd);
}

TEST(FileLockTest, ChildrenDoNotInheritTheLockDescriptor) {
  TempDir dir;
  auto path = dir / "held.lock";
  auto held = lock_exclusive(*open_lock_file(path));
  ASSERT_TRUE(held);
  std::string out_path = (dir / "fds").string();
  // ls runs in a child of the shell and lists its own descriptors with their targets, so held.lock
  // appears only if the descriptor survived exec.
  std::string cmd = "ls -l /proc/self/fd/ > " + out_path + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(test_support::read_file(out_path).find("held.lock"), std::string::npos);
  // And the dropped lock is free again.
  held = std::unexpected(OsError(0));
  auto again = try_lock_exclusive(*open_lock_file(path));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_value());
}

TEST(FileLockTest, LockFileContentIsKept) {
  TempDir dir;
  test_support::write_file(dir / ".lock", "keep me");
  { auto l = lock_exclusive(*open_lock_file(dir / ".lock")); }
  EXPECT_EQ(test_support::read_file(dir / ".lock"), "keep me");
}

}  // namespace
}  // namespace platform
