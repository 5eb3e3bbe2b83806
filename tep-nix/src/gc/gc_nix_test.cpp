// The gc command of the built program against the real Nix tools, in a private /nix and a PID
// namespace of its own (the collector counts store paths named by any process it can see as
// roots). Skipped without root or Nix.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/process/command.hpp"
#include "platform/process/runner.hpp"
#include "tests/support/command.hpp"
#include "tests/support/private_nix.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

#ifdef TEP_TEST_UNDER_EMULATOR
// The test runs the built program, and starts itself again in a PID namespace: neither can go
// through the emulator of a cross build.
const std::string kPidNamespace = "runs the built program, which needs the host's own build";
#else
const std::string kPidNamespace = test_support::reexec_in_pid_namespace();
#endif
const fs::path kProfile = "/nix/var/nix/gcroots/profiles/tep";

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool valid(const std::string& store_path) {
  auto r = platform::command_output(
      platform::Command("nix-store").arg("--check-validity").arg(store_path));
  return r && r->status.success();
}

class GcNixTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new TempDir;
    skip_ = kPidNamespace;
    if (skip_.empty()) skip_ = test_support::enter_private_nix(scratch_->path() / "no-config");
  }
  static void TearDownTestSuite() { delete scratch_; }

  void SetUp() override {
    if (test_support::setup_failed(skip_)) FAIL() << skip_;
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_EQ(test_support::fresh_nix_store(), "");
  }

  // A store path of its own: `size` random bytes under a name.
  std::string add_path(const std::string& name, std::size_t size = 100000) {
    fs::path src = scratch_->path() / name;
    fs::remove_all(src);
    fs::create_directories(src);
    auto made = platform::command_output(platform::Command("sh").arg("-c").arg(
        "head -c " + std::to_string(size) + " /dev/urandom > '" + (src / "data").string() + "'"));
    EXPECT_TRUE(made && made->status.success());
    auto added = platform::command_output(platform::Command("nix-store").arg("--add").arg(src));
    EXPECT_TRUE(added && added->status.success());
    std::string path = added ? added->out : "";
    if (!path.empty() && path.back() == '\n') path.pop_back();
    return path;
  }

  // Generations 1..5, each a directory rooting its own store path; current on 3, next.v1 on 2.
  void five_generations() {
    for (int n = 1; n <= 5; ++n) {
      paths_[n] = add_path("gen" + std::to_string(n));
      fs::create_directories(kProfile / (std::to_string(n) + "-link"));
      fs::create_symlink(paths_[n], kProfile / (std::to_string(n) + "-link") / "data");
    }
    fs::create_symlink("3-link", kProfile / "current");
    fs::create_symlink("2-link", kProfile / "next.v1");
  }

  // Every generation left under its real name is whole.
  void expect_whole_generations() {
    for (const auto& name : entries(kProfile)) {
      if (!name.ends_with("-link")) continue;
      int n = std::stoi(name);
      EXPECT_EQ(fs::read_symlink(kProfile / name / "data").string(), paths_[n]) << name;
    }
  }

  static platform::Command gc(const char* format = "internal-json") {
    platform::Command c(TEP_NIX_CLI);
    c.arg("--log-format").arg(format).arg("gc").arg("--gc-config");
    c.arg((scratch_->path() / "no-gc.json").string()).arg("--keep-generations").arg("1");
    return c;
  }

  static inline TempDir* scratch_ = nullptr;
  static inline std::string skip_;
  std::map<int, std::string> paths_;
};

TEST_F(GcNixTest, PrunesTheUnprotectedGenerationsAndCollectsWhatTheyRooted) {
  five_generations();
  std::string leftover = add_path("leftover");
  fs::create_directories(kProfile / "7-link.tmp");
  fs::create_symlink(leftover, kProfile / "7-link.tmp" / "data");
  fs::create_symlink("/nowhere", kProfile / ".next.tmp");

  auto run = platform::command_output(gc());
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->status.success()) << run->err;
  EXPECT_EQ(run->out, "");
  EXPECT_EQ(entries(kProfile), (std::vector<std::string>{".lock", "2-link", "3-link", "5-link",
                                                         "current", "next.v1"}));
  expect_whole_generations();
  for (int n : {1, 4}) EXPECT_FALSE(valid(paths_[n])) << n;
  EXPECT_FALSE(valid(leftover));
  for (int n : {2, 3, 5}) EXPECT_TRUE(valid(paths_[n])) << n;

  // The first and the last events; the collector's summary gives the count and the bytes.
  ASSERT_TRUE(run->err.starts_with("@tep {\"type\":\"gc_phase\",\"phase\":\"finding_roots\"}\n"))
      << run->err;
  const std::string finished =
      "@tep {\"type\":\"gc_finished\",\"deleted_paths\":3,\"freed_bytes\":";
  auto at = run->err.rfind(finished);
  ASSERT_NE(at, std::string::npos) << run->err;
  std::string rest = run->err.substr(at + finished.size());
  ASSERT_TRUE(rest.ends_with("}\n")) << rest;
  std::uint64_t freed = std::stoull(rest);
  EXPECT_GE(freed, 3 * 90000u);  // three files of 100,000 bytes, reported in hundredths of MiB
  EXPECT_LE(freed, 3 * 150000u);
}

TEST_F(GcNixTest, KilledDuringTheSweepTheNextGcFinishes) {
  five_generations();
  auto child = platform::spawn(gc(), {.err = platform::Stdio::Pipe});
  ASSERT_TRUE(child);
  // The collector has started once its first phase is reported.
  std::string seen;
  char buf[256];
  while (seen.find("finding_roots") == std::string::npos) {
    ssize_t n = ::read(child->stderr_pipe().get(), buf, sizeof buf);
    ASSERT_GT(n, 0) << "gc ended before the sweep: " << seen;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ::kill(child->pid(), SIGKILL);
  ASSERT_TRUE(child->wait());
  expect_whole_generations();

  auto again = platform::command_output(gc("human"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->status.success()) << again->err;
  EXPECT_EQ(entries(kProfile), (std::vector<std::string>{".lock", "2-link", "3-link", "5-link",
                                                         "current", "next.v1"}));
  for (int n : {1, 4}) EXPECT_FALSE(valid(paths_[n])) << n;
  for (int n : {2, 3, 5}) EXPECT_TRUE(valid(paths_[n])) << n;
  EXPECT_TRUE(again->err.starts_with("\xe2\x86\x92 collecting garbage\n  collected garbage: "))
      << again->err;
  EXPECT_TRUE(again->err.ends_with(" MB freed\n")) << again->err;
}

TEST_F(GcNixTest, KilledWhileAGenerationIsDeletedNoHalfGenerationKeepsItsName) {
  if (!test_support::have_tool("strace")) GTEST_SKIP() << "needs strace (not installed)";
  five_generations();
  // A large tree, deep in whose deletion the run is killed.
  fs::path big = kProfile / "1-link";
  for (int d = 0; d < 200; ++d) {
    fs::path sub = big / "share" / std::to_string(d);
    fs::create_directories(sub);
    for (int f = 0; f < 200; ++f) fs::create_symlink(paths_[1], sub / std::to_string(f));
  }
  // Killed by strace right before its 1000th removal of an entry, wherever the machine's load
  // puts this test meanwhile: a kill sent on seeing the temporary name may come after the
  // whole deletion.
  platform::Command killed("strace");
  killed.args({"-qq", "-o", "/dev/null", "-e", "trace=unlinkat", "-e",
               "inject=unlinkat:signal=SIGKILL:when=1000", "--", gc().program()});
  killed.args(gc().arguments());
  auto child = platform::spawn(killed);
  ASSERT_TRUE(child);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->to_string(), "signal: 9 (SIGKILL)");
  fs::path staged = kProfile / "1-link.tmp";
  ASSERT_TRUE(fs::exists(fs::symlink_status(staged))) << "the deletion was not interrupted";
  EXPECT_FALSE(fs::exists(fs::symlink_status(kProfile / "1-link")));
  expect_whole_generations();

  auto again = platform::command_output(gc());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->status.success()) << again->err;
  EXPECT_EQ(entries(kProfile), (std::vector<std::string>{".lock", "2-link", "3-link", "5-link",
                                                         "current", "next.v1"}));
  for (int n : {1, 4}) EXPECT_FALSE(valid(paths_[n])) << n;
  for (int n : {2, 3, 5}) EXPECT_TRUE(valid(paths_[n])) << n;
}

}  // namespace
