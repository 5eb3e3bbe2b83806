/*
 * Checks the three renderings against exact strings at one fixed time point, covering a multi-line
 * message, a missing clock and fields. It also checks that stamps past the 32-bit time_t limit
 * come out in full.
 */
#include "platform/log/format.hpp"

#include <gtest/gtest.h>

namespace platform::log {
namespace {

// 2026-12-13T17:46:30.123456Z
const TimePoint kTime = TimePoint(std::chrono::seconds(1797183990)) + std::chrono::microseconds(123456);

TEST(Format, Bracketed) {
  EXPECT_EQ(format_bracketed({Level::Info, "orv_tools::copy", "Copying a", {}}, kTime, false),
            "[2026-12-13T17:46:30Z INFO  orv_tools::copy] Copying a\n");
  EXPECT_EQ(format_bracketed({Level::Error, "orv_tools", "first\nsecond", {}}, kTime, false),
            "[2026-12-13T17:46:30Z ERROR orv_tools] first\n    second\n");
  EXPECT_EQ(format_bracketed({Level::Warn, "t", "m", {}}, std::nullopt, false),
            "[<unknown time> WARN  t] m\n");
  // Only fragments are checked, because colour codes sit between the pieces of the coloured line.
  std::string coloured = format_bracketed({Level::Warn, "t", "m", {}}, kTime, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_NE(coloured.find("WARN "), std::string::npos);
  EXPECT_TRUE(coloured.ends_with(" m\n"));
}

TEST(Format, FullAndPlain) {
  std::vector<Field> fields{{"log_path", "/var/log/x.log"}};
  EXPECT_EQ(format_full({Level::Debug, "orv_tools::netcat", "Shut down write part of TCP stream.", {}}, kTime),
            "2026-12-13T17:46:30.123456Z DEBUG orv_tools::netcat: Shut down write part of TCP stream.\n");
  EXPECT_EQ(format_full({Level::Info, "tep_log", "file logging initialized", fields}, kTime),
            "2026-12-13T17:46:30.123456Z  INFO tep_log: file logging initialized log_path=/var/log/x.log\n");
  // Without a time, the level is still right-aligned: " WARN" leaves two blanks after the marker.
  EXPECT_EQ(format_full({Level::Warn, "t", "m", {}}, std::nullopt), "<unknown time>  WARN t: m\n");
  EXPECT_EQ(format_plain({Level::Warn, "t", "kept", fields}), "kept log_path=/var/log/x.log\n");
}

// Past 2038-01-19, where a 32-bit time_t ends: the 32-bit board renders it like any other time.
TEST(Format, TimeStampsAfter2038) {
  // The seconds exceed the largest 32-bit signed value, so a narrowing conversion to time_t would
  // print a wrong stamp.
  const TimePoint t2040 = TimePoint(std::chrono::seconds(2209086245)) +  // 2040-01-02T03:04:05Z
                          std::chrono::microseconds(7);
  EXPECT_EQ(utc_seconds(t2040), "2040-01-02T03:04:05Z");
  // Seven microseconds are padded with zeros to six digits.
  EXPECT_EQ(utc_micros(t2040), "2040-01-02T03:04:05.000007Z");
}

}  // namespace
}  // namespace platform::log
