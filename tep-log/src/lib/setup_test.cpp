/*
 * Tests prepare_logging inside a temporary directory. The fixture writes the firmware version file
 * only when a device run is wanted, places the log file below the temp directory, and captures
 * standard error in err_. The log helper acts like a logger: it asks enabled first and writes only
 * if that passes. The tests cover filtering off the device, the split between file and standard
 * error on the device, lock contention, and an unusable log directory.
 */
#include "tep-log/src/lib/setup.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "tests/support/temp_dir.hpp"

namespace teplog {
namespace {

namespace plog = platform::log;

class LoggingSetUp : public testing::Test {
 protected:
  PreparedLogging prepare(bool on_device, std::optional<std::string> filter = std::nullopt) {
    // Only the file's presence switches to device mode; its contents do not matter.
    if (on_device) test_support::write_file(dir_ / "orv_version", "v1\n");
    LogSettings s;
    s.firmware_version_file = dir_ / "orv_version";
    s.log_file = dir_ / "log" / "tep" / "tep-nix-cli.log";
    s.log_filter = std::move(filter);
    // err_ collects output across every prepare call in one test, because all of them capture the
    // same fixture member.
    s.stderr_writer = [this](std::string_view text) { err_ += text; };
    return prepare_logging(std::move(s));
  }

  static void log(plog::Sink& sink, plog::Level level, std::string_view target,
                  std::string_view message) {
    // Calling write only after enabled mirrors the loggers; the record carries no fields.
    if (sink.enabled(level, target)) sink.write(plog::Record{level, target, message, {}});
  }

  std::string file() { return test_support::read_file(dir_ / "log" / "tep" / "tep-nix-cli.log"); }

  test_support::TempDir dir_;
  std::string err_;
};

TEST_F(LoggingSetUp, OffTheDeviceOnlyTheEnvironmentFilterDecides) {
  // With no filter, nothing passes off the device, not even an Error or a diagnostic target.
  auto quiet = prepare(false);
  EXPECT_FALSE(quiet.guard.on_device());
  EXPECT_FALSE(quiet.disabled_reason);
  for (auto level : {plog::Level::Error, plog::Level::Trace}) {
    EXPECT_FALSE(quiet.subscriber->enabled(level, "tep_nix_cli_diagnostic"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "log"));

  // "bogus=nonsense" is ignored as an invalid directive while "tep_nix=warn" still applies, so the
  // Info record is dropped and the Warn record appears in full format. The level is padded to five
  // characters, hence the two spaces before WARN.
  auto chatty = prepare(false, "bogus=nonsense,tep_nix=warn");
  log(*chatty.subscriber, plog::Level::Info, "tep_nix::index", "dropped");
  log(*chatty.subscriber, plog::Level::Warn, "tep_nix::index", "kept");
  EXPECT_TRUE(std::regex_match(
      err_, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN tep_nix::index: kept\n)")))
      << err_;
}

TEST_F(LoggingSetUp, OnTheDeviceFileAndStderrGetTheirOwnSelections) {
  auto p = prepare(true, "tep_nix=info");
  ASSERT_TRUE(p.guard.holds_lock()) << *p.disabled_reason;
  // Expected routing: the diagnostic Debug record goes to the file and to standard error; the
  // tep_nix Info record goes to the file only; the Warn on "other" goes to standard error only,
  // because tep_nix=info does not cover "other"; the last Info record goes nowhere.
  log(*p.subscriber, plog::Level::Debug, "tep_nix_cli_diagnostic_x", "diagnostic");
  log(*p.subscriber, plog::Level::Info, "tep_nix::upgrade", "info");
  log(*p.subscriber, plog::Level::Warn, "other", "warning");
  log(*p.subscriber, plog::Level::Info, "other", "dropped");
  EXPECT_EQ(err_, "diagnostic\nwarning\n");
  std::regex lines(
      R"(\S+Z DEBUG tep_nix_cli_diagnostic_x: diagnostic\n\S+Z  INFO tep_nix::upgrade: info\n)");
  EXPECT_TRUE(std::regex_match(file(), lines)) << file();
}

TEST_F(LoggingSetUp, LockHeldElsewhereOrUnusableDisablesFileLogging) {
  auto first = prepare(true);
  ASSERT_TRUE(first.guard.holds_lock());
  // A second prepare is refused while the first guard still holds the lock.
  auto second = prepare(true);
  EXPECT_TRUE(second.guard.on_device());
  EXPECT_FALSE(second.guard.holds_lock());
  EXPECT_EQ(second.disabled_reason, "log lock is already held by another process");
  first.guard.release();
  EXPECT_TRUE(prepare(true).guard.holds_lock());

  std::filesystem::remove_all(dir_ / "log");
  // A regular file at "log" makes creating "log/tep" fail with ENOTDIR, and the lock step reports
  // it because it runs first.
  test_support::write_file(dir_ / "log", "a file where the directory should be");
  auto blocked = prepare(true);
  EXPECT_EQ(blocked.disabled_reason, "failed to acquire log lock: Not a directory (os error 20)");
  log(*blocked.subscriber, plog::Level::Error, "x", "still on stderr");
  // Only this line appears, because prepare_logging itself never writes the disabled reason.
  EXPECT_EQ(err_, "still on stderr\n");
}

}  // namespace
}  // namespace teplog
