/*
 * Checks the process wrappers against real system calls. A forked child exits with 7 and is waited
 * for first without reaping and then with it. The tests then confirm that sleeping and the smaller
 * calls report the errno the kernel gives for bad input.
 */
#include "platform/process/calls.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace platform {
namespace {

TEST(ProcessCalls, ForkWaitAndSleepKeepTheirResults) {
  auto pid = fork_process();
  ASSERT_TRUE(pid);
  if (*pid == 0) ::_exit(7);
  ASSERT_TRUE(wait_for_exit_unreaped(*pid));  // ended, still there to be reaped
  auto status = wait_for_exit(*pid);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 7);
  // Once reaped, the pid is gone, so both kinds of wait fail with ECHILD.
  EXPECT_EQ(wait_for_exit(*pid).error().code(), ECHILD);
  EXPECT_EQ(wait_for_exit_unreaped(*pid).error().code(), ECHILD);

  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(sleep_for({0, 20'000'000}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  // Two billion nanoseconds is more than the 999,999,999 that tv_nsec may hold, so nanosleep
  // refuses it.
  EXPECT_EQ(sleep_for({0, 2'000'000'000}).error().code(), EINVAL);
}

TEST(ProcessCalls, SmallCallsReportTheirOsError) {
  EXPECT_EQ(change_dir("/nonexistent/dir").error().code(), ENOENT);
  EXPECT_EQ(default_signal_action(0).error().code(), EINVAL);
  EXPECT_EQ(default_signal_action(SIGKILL).error().code(), EINVAL);
  // A process that leads a group of its own cannot start a session.
  auto pid = fork_process();
  ASSERT_TRUE(pid);
  if (*pid == 0) {
    ::setpgid(0, 0);
    auto r = new_session();
    ::_exit(!r && r.error().code() == EPERM ? 0 : 1);
  }
  auto status = wait_for_exit(*pid);
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace platform
