/*
 * Checks summary-line parsing against a table of lines, then runs collect_store_garbage against a
 * shell script named nix-collect-garbage that the fixture puts first on PATH. A Recorder turns
 * every sink call into a string in call order. The script tests cover events from standard error,
 * a summary on standard output, the fallback count, a non-zero exit and a collector that cannot be
 * started.
 */
#include "tep-nix/src/gc/sweep.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/core/error.hpp"
#include "tests/support/temp_dir.hpp"

namespace tep_nix {
namespace {

using test_support::TempDir;

TEST(SweepSummary, Lines) {
  struct Case {
    const char* line;
    std::optional<GcSweepSummary> expected;
  };
  // A plus sign and extra blanks around the comma, number and unit are accepted. 0.5 B truncates
  // to 0, 1e30 TiB saturates at the largest uint64, and nan gives 0. A negative amount, the unit
  // "MB", a missing "freed" or a missing comma only drop freed_bytes. A count above 4294967295, a
  // word or an empty count rejects the line.
  const Case cases[] = {
      {"2 store paths deleted, 1.50 MiB freed", GcSweepSummary{2, 1572864}},
      {"+2 store paths deleted , 0.75  MiB  freed", GcSweepSummary{2, 786432}},
      {"3 store paths deleted", GcSweepSummary{3, std::nullopt}},
      {"1 store paths deleted, 0.5 B freed", GcSweepSummary{1, 0}},
      {"1 store paths deleted, 1 KiB freed", GcSweepSummary{1, 1024}},
      {"1 store paths deleted, 2 GiB freed", GcSweepSummary{1, 2147483648}},
      {"1 store paths deleted, 1.5 TiB freed", GcSweepSummary{1, 1649267441664}},
      {"1 store paths deleted, 1e30 TiB freed", GcSweepSummary{1, 18446744073709551615u}},
      {"1 store paths deleted, nan MiB freed", GcSweepSummary{1, 0}},
      {"1 store paths deleted, -1 MiB freed", GcSweepSummary{1, std::nullopt}},
      {"1 store paths deleted, 1 MB freed", GcSweepSummary{1, std::nullopt}},
      {"1 store paths deleted, 1 MiB", GcSweepSummary{1, std::nullopt}},
      {"1 store paths deleted 1 MiB freed", GcSweepSummary{1, std::nullopt}},
      {"4294967295 store paths deleted", GcSweepSummary{4294967295u, std::nullopt}},
      {"4294967296 store paths deleted", std::nullopt},
      {"many store paths deleted, 1 MiB freed", std::nullopt},
      {" store paths deleted", std::nullopt},
      {"deleting unused links...", std::nullopt},
  };
  // Streaming the line into the message shows which case failed.
  for (const auto& c : cases) EXPECT_EQ(parse_sweep_summary(c.line), c.expected) << c.line;
}

// Records each callback as text in call order, so a whole sequence of events can be compared as
// one vector.
struct Recorder final : GcProgressSink {
  std::vector<std::string> calls;
  void gc_phase(std::uint32_t phase) override { calls.push_back("phase " + std::to_string(phase)); }
  void gc_progress(std::uint32_t deleted) override {
    calls.push_back("progress " + std::to_string(deleted));
  }
  void gc_finished(std::uint32_t deleted, std::optional<std::uint64_t> freed) override {
    calls.push_back("finished " + std::to_string(deleted) + " " +
                    (freed ? std::to_string(*freed) : "none"));
  }
};

// A stand-in collector on PATH for the duration of a test.
class SweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved so TearDown can restore PATH; the temporary bin directory goes in front so the script
    // is found before any installed collector.
    old_path_ = ::getenv("PATH");
    ::setenv("PATH", (bin_.path().string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // Writes `body` after a /bin/sh line and makes the script executable under the name
  // collect_store_garbage runs.
  void collector(const std::string& body) {
    auto script = bin_ / "nix-collect-garbage";
    test_support::write_file(script, "#!/bin/sh\n" + body);
    ::chmod(script.c_str(), 0755);
  }

  TempDir bin_;
  std::string old_path_;
};

// Phase and deleting lines become events in order. "deleting unused links..." lacks the quote and
// adds no progress. The summary's count and its 1.50 MiB, which is 1572864 bytes, reach
// gc_finished.
TEST_F(SweepTest, StandardErrorLinesBecomeEvents) {
  collector(
      "echo 'finding garbage collector roots...' >&2\n"
      "echo '  determining live/dead paths...' >&2\n"
      "echo \"deleting '/nix/store/a'\" >&2\n"
      "echo \"deleting '/nix/store/b'\" >&2\n"
      "echo 'deleting unused links...' >&2\n"
      "echo '2 store paths deleted, 1.50 MiB freed' >&2\n");
  Recorder sink;
  ASSERT_TRUE(collect_store_garbage(&sink));
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"phase 0", "phase 1", "progress 1", "progress 2",
                                                  "finished 2 1572864"}));
}

// The hard-linking note has no summary marker and is ignored; the summary echoed to standard
// output is read after exit.
TEST_F(SweepTest, TheSummaryIsReadFromStandardOutputToo) {
  collector(
      "echo \"deleting '/nix/store/a'\" >&2\n"
      "echo 'note: currently hard linking saves -0.00 MiB' >&2\n"
      "echo '1 store paths deleted, 0.75 MiB freed'\n");
  Recorder sink;
  ASSERT_TRUE(collect_store_garbage(&sink));
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"progress 1", "finished 1 786432"}));
}

// "lots" is not a count, so the summary is rejected and the two deleting lines are reported with
// no freed size.
TEST_F(SweepTest, WithoutASummaryTheDeletingLinesAreCounted) {
  collector(
      "echo \"deleting '/nix/store/a'\" >&2\n"
      "echo \"deleting '/nix/store/b'\" >&2\n"
      "echo 'lots store paths deleted, 1 MiB freed' >&2\n");
  Recorder sink;
  ASSERT_TRUE(collect_store_garbage(&sink));
  EXPECT_EQ(sink.calls.back(), "finished 2 none");
  // A null sink must also succeed, with every sink call skipped.
  ASSERT_TRUE(collect_store_garbage(nullptr));
}

// Exit status 1 must give an error and no sink call at all, because neither printed line is a
// phase or a deleting line and gc_finished is never reached.
TEST_F(SweepTest, ANonZeroExitCarriesTheStatusAndTheWholeErrorOutput) {
  collector("echo 'deleting unused links...' >&2\necho 'error: disk on fire' >&2\nexit 1\n");
  Recorder sink;
  auto swept = collect_store_garbage(&sink);
  ASSERT_FALSE(swept);
  EXPECT_TRUE(sink.calls.empty());
  // The outer error repeats the text of its cause, which holds the status and both lines of
  // standard error.
  EXPECT_EQ(platform::error_chain(swept.error()),
            (std::vector<std::string>{
                "nix-collect-garbage failed: nix-collect-garbage exited with exit status: 1: "
                "deleting unused links...\nerror: disk on fire\n",
                "nix-collect-garbage exited with exit status: 1: deleting unused links...\n"
                "error: disk on fire\n"}));
  // rfind at position 0 only matches at the start, so this checks that the debug text begins with
  // "NixCommand(".
  EXPECT_EQ(swept.error().debug().rfind("NixCommand(", 0), 0u) << swept.error().debug();
}

TEST_F(SweepTest, ACollectorThatCannotStartIsNixCommand) {
  ::setenv("PATH", bin_.path().c_str(), 1);
  // PATH now holds only the empty temporary directory, so starting the collector fails with ENOENT
  // before any output.
  auto swept = collect_store_garbage(nullptr);
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error().message(),
            "nix-collect-garbage failed: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tep_nix
