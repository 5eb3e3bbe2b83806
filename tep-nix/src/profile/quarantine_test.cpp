/*
 * Tests epoch_nanos_text and every outcome of inspect_marker. Links stay, absence is no error, and
 * non-links are renamed under clock-derived names with counter suffixes. Clock failures and
 * unexaminable paths are reported by step, and names that would leave the profile are refused
 * before anything moves. Most tests inject a fixed clock so the expected quarantine name is exact;
 * one uses the real clock and brackets the stamp.
 */
#include "tep-nix/src/profile/quarantine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.hpp"

namespace tep_nix {
namespace {

using Status = MarkerCheck::Status;
using std::filesystem::path;
using test_support::TempDir;

// Returns a WallClock that always yields the same timespec, captured by value.
WallClock fixed(time_t sec, long nsec) {
  return [=]() -> std::expected<timespec, platform::ErrorPtr> { return timespec{sec, nsec}; };
}

TEST(EpochNanos, Unpadded) {
  EXPECT_EQ(epoch_nanos_text({0, 0}), "0");
  EXPECT_EQ(epoch_nanos_text({0, 5}), "5");
  EXPECT_EQ(epoch_nanos_text({1, 0}), "1000000000");
  EXPECT_EQ(epoch_nanos_text({1700000000, 123}), "1700000000000000123");
  // 20000000000 seconds fits only in a 64-bit time_t.
  if (sizeof(time_t) >= 8) {
    // Beyond 2^64 nanoseconds (year 2554) the text keeps every digit.
    timespec far{};
    far.tv_sec = static_cast<time_t>(20000000000LL);
    far.tv_nsec = 999999999;
    // 20000000000 * 10^9 + 999999999 is about 2.0e19, above 2^64 (about 1.84e19), so a 64-bit
    // nanosecond count would wrap; the text concatenation keeps every digit.
    EXPECT_EQ(epoch_nanos_text(far), "20000000000999999999");
  }
}

TEST(InspectMarker, LinksStayAndAbsenceIsNoError) {
  TempDir d;
  ASSERT_EQ(::symlink("gone", (d / "current").c_str()), 0);
  auto r = inspect_marker(d.path(), "current");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, Status::Link);  // dangling or not
  r = inspect_marker(d.path(), "next.1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, Status::Absent);
}

TEST(InspectMarker, RegularFileIsRenamedToItsTimeStampedName) {
  TempDir d;
  test_support::write_file(d / "current", "keep me");
  // The fixed clock gives "1700000000" followed by "000000005", so the expected name ends in
  // 1700000000000000005.
  auto r = inspect_marker(d.path(), "current", fixed(1700000000, 5));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, Status::Quarantined);
  EXPECT_EQ(r->quarantine, d / "current.invalid.1700000000000000005");
  EXPECT_EQ(test_support::read_file(r->quarantine), "keep me");
  // symlink_status does not follow links, so this checks that nothing at all remains under the
  // marker's name.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(d / "current")));
}

// Without a clock of the test's own, the name carries the wall clock's nanoseconds since the
// epoch at the time of the call.
TEST(InspectMarker, DefaultClockIsTheWallClockInNanoseconds) {
  TempDir d;
  test_support::write_file(d / "current", "");
  auto nanos = [] {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    // The stamp must fall between the two readings taken around the call, which shows the default
    // clock is CLOCK_REALTIME in nanoseconds.
    return static_cast<unsigned long long>(t.tv_sec) * 1000000000ULL +
           static_cast<unsigned long long>(t.tv_nsec);
  };
  const auto before = nanos();
  auto r = inspect_marker(d.path(), "current");
  const auto after = nanos();
  ASSERT_TRUE(r);
  const std::string name = r->quarantine.filename().string();
  ASSERT_TRUE(name.starts_with("current.invalid.")) << name;
  // 16 is the length of "current.invalid.".
  const std::string digits = name.substr(16);
  ASSERT_TRUE(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
      << name;
  const auto stamp = std::stoull(digits);
  EXPECT_LE(before, stamp) << name;
  EXPECT_GE(after, stamp) << name;
}

TEST(InspectMarker, TakenNamesGetTheNextCounter) {
  TempDir d;
  ASSERT_EQ(::mkdir((d / "next.1.2").c_str(), 0755), 0);  // a directory is quarantined too
  test_support::write_file(d / "next.1.2.invalid.42", "");
  ASSERT_EQ(::symlink("gone", (d / "next.1.2.invalid.42.1").c_str()), 0);  // taken, dangling
  // With fixed(0, 42) the stamp is "42". The bare name and ".1" are taken, the latter by a
  // dangling link that lstat still sees, so the directory lands at ".2".
  auto r = inspect_marker(d.path(), "next.1.2", fixed(0, 42));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->quarantine, d / "next.1.2.invalid.42.2");
  struct stat st {};
  ASSERT_EQ(::lstat(r->quarantine.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(InspectMarker, ClockFailureLeavesTheMarkerInPlace) {
  TempDir d;
  test_support::write_file(d / "current", "");
  auto clock = []() -> std::expected<timespec, platform::ErrorPtr> {
    return platform::fail(platform::MessageError("clock before epoch"));
  };
  // The clock fails after the lstat but before any rename, so the error step is Timestamp and the
  // file must still be a regular file.
  auto r = inspect_marker(d.path(), "current", clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, MarkerCheckError::Step::Timestamp);
  EXPECT_EQ(r.error().path, d / "current");
  EXPECT_EQ(r.error().source->message(), "clock before epoch");
  EXPECT_TRUE(std::filesystem::is_regular_file(d / "current"));
}

TEST(InspectMarker, UnexaminableMarkerIsAResolveFailure) {
  TempDir d;
  test_support::write_file(d / "file", "");
  // The profile path is a regular file, so lstat on a child fails with ENOTDIR. That is not
  // ENOENT, so the result is a Resolve failure rather than Absent.
  auto r = inspect_marker(d / "file", "current");  // ENOTDIR, not absence
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, MarkerCheckError::Step::Resolve);
  EXPECT_EQ(r.error().path, d / "file" / "current");
}

TEST(InspectMarker, NamesThatLeaveTheProfileAreRefusedBeforeAnythingMoves) {
  TempDir d;
  ASSERT_EQ(::mkdir((d / "profile").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d / "profile/next.x").c_str(), 0755), 0);
  test_support::write_file(d / "outside", "keep");
  // Each name contains a '/', is "." or "..", is empty, or holds an embedded NUL; the length-8
  // string keeps its NUL. The expected message is the EINVAL text.
  for (const std::string& name : std::vector<std::string>{"next.x/../../outside", "next.x/..", "..", ".", "",
                           std::string("next.a\0b", 8)}) {
    auto r = inspect_marker(d / "profile", name, fixed(1, 0));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().step, MarkerCheckError::Step::Resolve);
    EXPECT_EQ(r.error().source->message(), "Invalid argument (os error 22)");
  }
  // The outside file and next.x are both intact, so every refusal came before any rename.
  EXPECT_EQ(test_support::read_file(d / "outside"), "keep");
  EXPECT_TRUE(std::filesystem::is_directory(d / "profile/next.x"));
}

}  // namespace
}  // namespace tep_nix
