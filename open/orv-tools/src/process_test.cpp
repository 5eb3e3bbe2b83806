/*
 * Tests spawn_program and write_oom_score_adj against real processes: start failures must be
 * errors, and the adjustment is checked by reading it back from /proc.
 */
#include "open/orv-tools/src/process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace orv_tools {
namespace {

// Reaps the child, so its /proc entry is gone afterwards.
int wait_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(SpawnProgram, AProgramThatCannotStartIsAnError) {
  test_support::TempDir dir;
  auto missing = spawn_program((dir.path() / "missing").string(), {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error()->message(), "No such file or directory (os error 2)");
  // A bare name is looked up through PATH, and not finding it is also an error.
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
  // Reaped, the process no longer exists, so the next write fails opening its /proc file with
  // error 2.
  wait_status(*pid);
  auto gone = write_oom_score_adj(*pid, 1);
  ASSERT_FALSE(gone.has_value());
  EXPECT_NE(gone.error()->message().find("(os error 2)"), std::string::npos)
      << gone.error()->message();
}

}  // namespace
}  // namespace orv_tools
