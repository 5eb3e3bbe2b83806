#include "open/orv-tools/src/process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace orv_tools {
namespace {

int wait_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// The bit of `signal` in a /proc/<pid>/status signal mask line such as "SigIgn:\t0000000000001000".
bool has_signal(const std::string& status, const std::string& key, int signal) {
  auto at = status.find(key + ":\t");
  if (at == std::string::npos) return true;
  unsigned long long mask = std::strtoull(status.c_str() + at + key.size() + 2, nullptr, 16);
  return (mask >> (signal - 1)) & 1;
}

TEST(SpawnProgram, ChildStartsWithEmptyMaskAndDefaultSignals) {
  test_support::TempDir dir;
  std::string out = (dir.path() / "status").string();
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  auto old_int = ::signal(SIGINT, SIG_IGN);

  auto pid = spawn_program("sh", {"-c", "exec cat /proc/self/status > " + out});

  ::signal(SIGPIPE, old_pipe);
  ::signal(SIGINT, old_int);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(pid.has_value()) << pid.error()->message();
  int status = wait_status(*pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  for (int s : {SIGTERM, SIGUSR1}) EXPECT_FALSE(has_signal(text.str(), "SigBlk", s)) << s;
  for (int s : {SIGPIPE, SIGINT}) EXPECT_FALSE(has_signal(text.str(), "SigIgn", s)) << s;
}

TEST(SpawnProgram, AProgramThatCannotStartIsAnError) {
  test_support::TempDir dir;
  auto missing = spawn_program((dir.path() / "missing").string(), {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error()->message(), "No such file or directory (os error 2)");
  auto not_in_path = spawn_program("no-such-program-of-orv-tools", {});
  EXPECT_FALSE(not_in_path.has_value());
}

TEST(OomScoreAdj, WritesDecimalTextAndReportsAMissingProcess) {
  auto pid = spawn_program("sleep", {"30"});
  ASSERT_TRUE(pid.has_value());
  ASSERT_TRUE(write_oom_score_adj(*pid, 321).has_value());
  std::ifstream in("/proc/" + std::to_string(*pid) + "/oom_score_adj");
  std::string value;
  in >> value;
  EXPECT_EQ(value, "321");
  ::kill(*pid, SIGKILL);
  wait_status(*pid);
  auto gone = write_oom_score_adj(*pid, 1);
  ASSERT_FALSE(gone.has_value());
  EXPECT_NE(gone.error()->message().find("(os error 2)"), std::string::npos)
      << gone.error()->message();
}

}  // namespace
}  // namespace orv_tools
