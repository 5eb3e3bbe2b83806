/*
 * Checks ExitStatus against raw wait statuses built by hand in the Linux layout: an exit code sits
 * in the second byte (1 << 8 is code 1), a bare signal number is a death by that signal, and 0x80
 * added marks a core dump.
 */
#include "platform/process/exit_status.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ExitStatusTest, RendersTextAndDebugFormsFromTheRawWaitStatus) {
  struct Case {
    int raw;
    const char* text;
    bool success;
  };
  const Case cases[] = {
      {0, "exit status: 0", true},
      {1 << 8, "exit status: 1", false},
      {255 << 8, "exit status: 255", false},
      {9, "signal: 9 (SIGKILL)", false},
      {15, "signal: 15 (SIGTERM)", false},
      {0x80 | 11, "signal: 11 (SIGSEGV) (core dumped)", false},
      {0x80 | 6, "signal: 6 (SIGABRT) (core dumped)", false},
  };
  for (const auto& c : cases) {
    ExitStatus s(c.raw);
    EXPECT_EQ(s.to_string(), c.text) << c.raw;
    EXPECT_EQ(s.success(), c.success) << c.raw;
    EXPECT_EQ(s.debug(), "ExitStatus(unix_wait_status(" + std::to_string(c.raw) + "))");
  }
  // 256 is 1 << 8, so it decodes as exit code 1 with no signal; 9 is a signal and has no exit
  // code.
  EXPECT_EQ(ExitStatus(256).code(), 1);
  EXPECT_EQ(ExitStatus(256).signal(), std::nullopt);
  EXPECT_EQ(ExitStatus(9).code(), std::nullopt);
}

}  // namespace
}  // namespace platform
