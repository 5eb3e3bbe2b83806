// The build of a generation with a stand-in nix-store on PATH (it logs its arguments and says
// what the test tells it), for what the real tools cannot be made to do: a dry run that never
// ends, a plan too big for any disk, an unreadable size line. Store paths are plain directories.
#include "tep-nix/src/upgrade/generation_build.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "platform/core/text.hpp"
#include "tep-nix/src/profile/generation_manifest.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tep_nix {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

class RecordingSink final : public UpgradeProgressSink {
 public:
  void phase(Phase p) override {
    static const char* names[] = {"finding_roots", "determining_liveness", "realizing", "verifying",
                                  "building",      "activating",           "cleaning"};
    calls.push_back(std::string("phase ") + names[static_cast<int>(p)]);
  }
  void realization_started(std::uint32_t n) override {
    calls.push_back("started " + std::to_string(n));
  }
  void realization_finished() override { calls.push_back("finished"); }
  void download(const DownloadProgress&) override { calls.push_back("download"); }
  void gc_progress(std::uint32_t) override { calls.push_back("gc_progress"); }
  void gc_finished(std::uint32_t, std::optional<std::uint64_t>) override {
    calls.push_back("gc_finished");
  }
  Strings calls;
};

// The stand-in: appends its arguments to $STANDIN_LOG; for a dry run copies $STANDIN_DRY to
// stderr and, with $STANDIN_HANG set, writes its pid there and never ends; exits with
// $STANDIN_DRY_EXIT (dry run), $STANDIN_REALISE_EXIT (realise), or 1 for a validity check that
// names $STANDIN_INVALID. A closure query prints the file $STANDIN_CLOSURE; a verification
// copies $STANDIN_VERIFY to stderr and exits with $STANDIN_VERIFY_EXIT.
constexpr const char* kStandIn = R"(#!/bin/sh
echo "$*" >> "$STANDIN_LOG"
case " $* " in
  *" --dry-run "*)
    [ -z "$STANDIN_DRY" ] || cat "$STANDIN_DRY" >&2
    if [ -n "$STANDIN_HANG" ]; then echo $$ > "$STANDIN_HANG.tmp"; mv "$STANDIN_HANG.tmp" "$STANDIN_HANG"; exec sleep 1000; fi
    exit "${STANDIN_DRY_EXIT:-0}" ;;
  *" --realise "*)
    [ "${STANDIN_REALISE_EXIT:-0}" = 0 ] || echo '@nix {"action":"msg","level":0,"msg":"error: boom"}' >&2
    exit "${STANDIN_REALISE_EXIT:-0}" ;;
  *" --check-validity "*)
    case " $* " in *" $STANDIN_INVALID "*) [ -n "$STANDIN_INVALID" ] && exit 1 ;; esac ;;
  *" --requisites "*)
    [ -z "$STANDIN_CLOSURE" ] || cat "$STANDIN_CLOSURE" ;;
  *" --verify-path "*)
    [ -z "$STANDIN_VERIFY" ] || cat "$STANDIN_VERIFY" >&2
    exit "${STANDIN_VERIFY_EXIT:-0}" ;;
esac
exit 0
)";

std::string msg_line(std::string_view text, int level = 3) {
  return "@nix {\"action\":\"msg\",\"level\":" + std::to_string(level) + ",\"msg\":\"" +
         std::string(text) + "\"}\n";
}

class GenerationBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    test_support::write_file(dir_ / "bin" / "nix-store", kStandIn);
    fs::permissions(dir_ / "bin" / "nix-store", fs::perms(0755));
    saved_path_ = std::getenv("PATH");
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + saved_path_).c_str(), 1);
    ::setenv("STANDIN_LOG", log_path().c_str(), 1);
    for (const char* v :
         {"STANDIN_DRY", "STANDIN_HANG", "STANDIN_DRY_EXIT", "STANDIN_REALISE_EXIT",
          "STANDIN_INVALID", "STANDIN_CLOSURE", "STANDIN_VERIFY", "STANDIN_VERIFY_EXIT"})
      ::unsetenv(v);
    test_support::text_log_capture().take();
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  fs::path profile() const { return dir_.path() / "profile"; }
  fs::path log_path() const { return dir_.path() / "argv.log"; }
  std::string store() const { return (dir_.path() / "store").string(); }

  // A package whose store tree holds `files` (relative paths; "x*" makes an executable script
  // that runs the rest after "*").
  PackageRequest package(const std::string& name, const Strings& files = {}) {
    PackageRequest p;
    p.name = name;
    p.version = "1.0";
    p.store_path = store() + "/" + name;
    p.installed_from = "test";
    fs::create_directories(p.store_path);
    for (const std::string& f : files) {
      auto star = f.find('*');
      fs::path at = fs::path(p.store_path) / f.substr(0, star);
      fs::create_directories(at.parent_path());
      test_support::write_file(
          at, star == std::string::npos ? name : "#!/bin/sh\n" + f.substr(star + 1));
      if (star != std::string::npos) fs::permissions(at, fs::perms(0755));
    }
    return p;
  }

  void dry_run_prints(const std::string& lines) {
    test_support::write_file(dir_ / "dry.log", lines);
    ::setenv("STANDIN_DRY", (dir_ / "dry.log").c_str(), 1);
  }

  // The argument lines of the stand-in's runs, with "$S" for the store directory.
  Strings runs() const {
    Strings out;
    if (!fs::exists(log_path())) return out;
    std::string all = test_support::read_file(log_path());
    for (std::size_t at = all.find(store()); at != std::string::npos; at = all.find(store()))
      all.replace(at, store().size(), "$S");
    std::size_t start = 0;
    for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(all.substr(start, nl - start));
    return out;
  }

  // The log records at INFO and above.
  Strings events() {
    Strings out;
    for (const auto& r : test_support::text_log_capture().take())
      if (platform::log::passes(r.level, platform::log::Level::Info))
        out.push_back(test_support::level_target_message(r));
    return out;
  }

  std::string build(const std::vector<PackageRequest>& packages,
                    std::chrono::milliseconds limit = kSizingTimeLimit) {
    auto r = realise_and_build_generation(profile(), packages, hooks_, &sink_, limit);
    if (!r) return r.error().message();
    EXPECT_EQ(r->path, profile() / (std::to_string(r->number) + "-link"));
    return "built " + std::to_string(r->number);
  }

  Strings entries(const fs::path& dir) const { return test_support::entries_with_tags_masked(dir); }

  test_support::TempDir dir_;
  std::string saved_path_;
  HookSettings hooks_;
  RecordingSink sink_;
};

const Strings kBuiltEvents = {"INFO tep_nix::profile: building symlink tree gen_name=1-link",
                              "INFO tep_nix::profile: profile generation built successfully "
                              "gen_name=1-link"};

TEST_F(GenerationBuildTest, AnEmptyListBuildsAnEmptyGenerationWithoutRunningTheTool) {
  fs::create_directories(profile());  // the free-space test runs and passes silently
  EXPECT_EQ(build({}), "built 1");
  EXPECT_EQ(runs(), Strings{});
  EXPECT_EQ(sink_.calls, (Strings{"phase realizing", "phase verifying", "phase building"}));
  EXPECT_EQ(entries(profile()), Strings{"1-link"});
  EXPECT_EQ(entries(profile() / "1-link"), Strings{"manifest"});
  EXPECT_EQ(test_support::read_file(profile() / "1-link" / "manifest"), "{\n  \"packages\": {}\n}");
  EXPECT_EQ(events(), kBuiltEvents);
}

TEST_F(GenerationBuildTest, RunsTheToolsWithTheSetAndChecksEveryPackage) {
  auto b = package("b", {"bin/b"});
  auto a = package("a", {"share/doc/a"});
  auto again = a;
  again.name = "a-again";
  dry_run_prints(msg_line("these 2 paths will be fetched (1.00 KiB download, 2.00 KiB unpacked):"));
  EXPECT_EQ(build({b, a, again}), "built 1");
  EXPECT_EQ(runs(), (Strings{
                        "--log-format internal-json --realise --dry-run -- $S/a $S/b",
                        "--log-format internal-json --realise -- $S/a $S/b",
                        "--check-validity -- $S/b $S/a $S/a",
                        "--log-format internal-json --query --requisites -- $S/a $S/b",
                    }));
  EXPECT_EQ(sink_.calls, (Strings{"phase realizing", "started 2", "finished", "phase verifying",
                                  "phase building"}));
  fs::path gen = profile() / "1-link";
  EXPECT_EQ(entries(gen), (Strings{"bin", "manifest", "share"}));
  EXPECT_EQ(entries(gen / "share" / "doc"), Strings{"a"});
  EXPECT_EQ(fs::read_symlink(gen / "share" / "doc" / "a"),
            fs::path(a.store_path) / "share" / "doc" / "a");
  EXPECT_EQ(test_support::mode_of(gen / "manifest"), 0644u);
  auto manifest = read_generation_manifest(gen);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->packages.size(), 3u);
}

TEST_F(GenerationBuildTest, ADryRunThatNeverEndsIsKilledAndTheRealiseStillRuns) {
  fs::path pid_file = dir_.path() / "dry.pid";
  ::setenv("STANDIN_HANG", pid_file.c_str(), 1);
  auto a = package("a", {"bin/a"});
  // The pid file shows that the dry run stood in its wait before the limit passed. A loaded
  // machine may start it later than that: the build is then made again, from nothing, with a
  // longer limit.
  for (std::chrono::seconds limit : {std::chrono::seconds(1), std::chrono::seconds(10),
                                     std::chrono::seconds(60)}) {
    fs::remove_all(profile());
    fs::remove(log_path());
    (void)events();
    EXPECT_EQ(build({a}, limit), "built 1");
    if (!fs::exists(pid_file)) continue;
    pid_t pid = std::stoi(test_support::read_file(pid_file));
    EXPECT_EQ(::kill(pid, 0), -1) << "the dry run still runs";
    EXPECT_EQ(runs(),
              (Strings{"--log-format internal-json --realise --dry-run -- $S/a",
                       "--log-format internal-json --realise -- $S/a", "--check-validity -- $S/a",
                       "--log-format internal-json --query --requisites -- $S/a"}));
    auto ev = events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.front(),
              "WARN tep_nix::upgrade: sizing the plan timed out; leaving the realise to decide "
              "timeout_secs=" + std::to_string(limit.count()));
    return;
  }
  ADD_FAILURE() << "the dry run never stood in its wait before its limit";
}

TEST_F(GenerationBuildTest, APlanTooBigForTheStoreIsRefusedBeforeTheRealise) {
  fs::create_directories(profile());
  dry_run_prints(msg_line("these 3 paths will be fetched (1.00 MiB download, 4.0 TiB unpacked):"));
  auto a = package("a", {"bin/a"});
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(profile().c_str(), &vfs), 0);
  std::uint64_t measured = std::uint64_t(vfs.f_bavail) * vfs.f_frsize;
  ASSERT_LT(measured, 4398046511104u) << "this disk has more than 4 TiB free";
  std::string message = build({a});
  // The free space of a shared disk moves: the figure must be close to ours.
  const std::string head =
      "not enough space in the store: 4837851162214 bytes required (4398046511104 unpacked plus "
      "headroom), ";
  ASSERT_TRUE(message.starts_with(head) && message.ends_with(" free")) << message;
  std::string f = message.substr(head.size(), message.size() - head.size() - 5);
  EXPECT_NEAR(double(std::stoull(f)), double(measured), 1e9);
  EXPECT_EQ(runs(), Strings{"--log-format internal-json --realise --dry-run -- $S/a"});
  EXPECT_EQ(sink_.calls, Strings{});
  EXPECT_EQ(events(), Strings{"ERROR tep_nix::upgrade: not enough space in the store; refusing the "
                              "plan free_bytes=" +
                              f +
                              " required_bytes=4837851162214 "
                              "unpacked_bytes=4398046511104"});
  EXPECT_EQ(entries(profile()), Strings{});
}

struct SizingWarning {
  std::string name;
  std::string dry_run;  // what the stand-in prints
  const char* exit_code;
  bool make_profile_dir;
  std::string warning;
};

class UnsizedPlans : public GenerationBuildTest,
                     public ::testing::WithParamInterface<SizingWarning> {};

// Each of these only warns: the realise decides, and the generation is built.
TEST_P(UnsizedPlans, OnlyWarnAndGoOn) {
  const SizingWarning& c = GetParam();
  if (c.make_profile_dir) fs::create_directories(profile());
  dry_run_prints(c.dry_run);
  ::setenv("STANDIN_DRY_EXIT", c.exit_code, 1);
  EXPECT_EQ(build({package("a", {"bin/a"})}), "built 1");
  EXPECT_EQ(runs().size(), 4u);
  Strings expected{c.warning};
  expected.insert(expected.end(), kBuiltEvents.begin(), kBuiltEvents.end());
  EXPECT_EQ(events(), expected);
}

const SizingWarning kUnsized[] = {
    {"UnparsedSizeLine", msg_line("this path will be fetched (some download, 1.0 MiB unpacked):"),
     "0", true,
     "WARN tep_nix::upgrade: cannot size the plan; leaving the realise to decide error=could not "
     "parse dry-run fetch summary: this path will be fetched (some download, 1.0 MiB unpacked):"},
    {"FailingDryRun", msg_line("error: cannot open the database", 0), "1", true,
     "WARN tep_nix::upgrade: cannot size the plan; leaving the realise to decide "
     "error=nix-store --realise --dry-run failed (exit status: 1): error: cannot open the "
     "database"},
    {"UnmeasurableFreeSpace",
     msg_line("this path will be fetched (1 KiB download, 1 KiB unpacked):"), "0", false,
     "WARN tep_nix::upgrade: cannot measure free store space; continuing error=No such file or "
     "directory (os error 2)"},
};

INSTANTIATE_TEST_SUITE_P(Sizing, UnsizedPlans, ::testing::ValuesIn(kUnsized),
                         [](const auto& info) { return info.param.name; });

TEST_F(GenerationBuildTest, AFailedRealiseEndsTheChangeWithTheToolsMessages) {
  ::setenv("STANDIN_REALISE_EXIT", "1", 1);
  EXPECT_EQ(build({package("a")}), "nix-store --realise failed (exit status: 1): error: boom");
  EXPECT_EQ(sink_.calls, (Strings{"phase realizing", "started 1"}));
  EXPECT_FALSE(fs::exists(profile()));
}

TEST_F(GenerationBuildTest, AnInvalidPathAfterTheRealiseNamesTheFirstPackageWithIt) {
  auto a = package("a"), b = package("b"), c = package("c");
  ::setenv("STANDIN_INVALID", b.store_path.c_str(), 1);
  EXPECT_EQ(build({c, b, a}), "store path for 'b' not found: " + b.store_path);
  EXPECT_EQ(runs(), (Strings{
                        "--log-format internal-json --realise --dry-run -- $S/a $S/b $S/c",
                        "--log-format internal-json --realise -- $S/a $S/b $S/c",
                        "--check-validity -- $S/c $S/b $S/a",
                        "--check-validity -- $S/c",
                        "--check-validity -- $S/b",
                        "--check-validity -- $S/a",
                    }));
}

// The check of the closure's paths before the generation is built. `closure` and `verify` (the
// tool's log) name the store directory "$S".
struct VerifyCase {
  const char* name;
  std::string closure, verify;
  int verify_exit;
  std::string outcome;
  Strings runs, warned;
};

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class VerifyRuns : public GenerationBuildTest, public ::testing::WithParamInterface<VerifyCase> {
 protected:
  std::string with_store(std::string text) const {
    for (std::size_t at = text.find("$S"); at != std::string::npos; at = text.find("$S", at))
      text.replace(at, 2, store());
    return text;
  }
};

const std::string kModifiedB =
    "path '$S/b' was modified! expected hash 'sha256:0a', got 'sha256:0b'";
const std::string kRealiseRuns[] = {"--log-format internal-json --realise --dry-run -- $S/a $S/b",
                                    "--log-format internal-json --realise -- $S/a $S/b",
                                    "--check-validity -- $S/a $S/b",
                                    "--log-format internal-json --query --requisites -- $S/a $S/b"};

Strings realise_runs_and(const Strings& more) {
  Strings all(std::begin(kRealiseRuns), std::end(kRealiseRuns));
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

const VerifyCase kVerifyCases[] = {
    {"AllWhole",
     "$S/a\n$S/b\n",
     "",
     0,
     "built 1",
     realise_runs_and({"--log-format internal-json --verify-path -- $S/a $S/b"}),
     {}},
    // A registered path whose directory is gone is not given to the tool, which would stop at
    // it; it is fetched again like one whose hash differs.
    {"GoneAndModified",
     "$S/a\n$S/b\n$S/gone\n",
     msg_line(kModifiedB, 0),
     1,
     "built 1",
     realise_runs_and({"--log-format internal-json --verify-path -- $S/a $S/b",
                       "--log-format internal-json --repair-path -- $S/b",
                       "--log-format internal-json --repair-path -- $S/gone"}),
     {"$S/b", "$S/gone"}},
    {"OnlyGone",
     "$S/gone\n",
     "",
     0,
     "built 1",
     realise_runs_and({"--log-format internal-json --repair-path -- $S/gone"}),
     {"$S/gone"}},
    // A failure that names no damaged path, or one besides the damage: the tool stopped early and
    // what it did not check is unknown. Nothing is repaired.
    {"FailsSilently",
     "$S/a\n$S/b\n",
     "",
     1,
     "nix-store --verify-path failed (exit status: 1): nix-store --verify-path exited with "
     "exit status: 1",
     realise_runs_and({"--log-format internal-json --verify-path -- $S/a $S/b"}),
     {}},
    {"ModifiedThenAnotherError",
     "$S/a\n$S/b\n",
     msg_line(kModifiedB, 0) + msg_line("error: getting status of '$S/a/x': Permission denied", 0),
     1,
     "nix-store --verify-path failed (exit status: 1): " + kModifiedB +
         "; error: getting status of '$S/a/x': Permission denied",
     realise_runs_and({"--log-format internal-json --verify-path -- $S/a $S/b"}),
     {}},
};

TEST_P(VerifyRuns, RepairOnlyWhatTheCheckFoundDamaged) {
  const VerifyCase& c = GetParam();
  fs::create_directories(profile());  // the free-space test runs and passes silently
  auto a = package("a", {"bin/a"}), b = package("b", {"bin/b"});
  test_support::write_file(dir_ / "closure", with_store(c.closure));
  test_support::write_file(dir_ / "verify", with_store(c.verify));
  ::setenv("STANDIN_CLOSURE", (dir_ / "closure").c_str(), 1);
  ::setenv("STANDIN_VERIFY", (dir_ / "verify").c_str(), 1);
  ::setenv("STANDIN_VERIFY_EXIT", std::to_string(c.verify_exit).c_str(), 1);
  EXPECT_EQ(build({a, b}), with_store(c.outcome));
  EXPECT_EQ(runs(), c.runs);
  Strings warned;
  for (const std::string& e : events())
    if (e.starts_with("WARN ")) warned.push_back(e);
  Strings expected;
  for (const std::string& p : c.warned)
    expected.push_back("WARN tep_nix::upgrade: store path contents damaged; repairing path=" +
                       with_store(p));
  EXPECT_EQ(warned, expected);
  EXPECT_EQ(fs::exists(profile() / "1-link"), c.outcome == "built 1");
}

INSTANTIATE_TEST_SUITE_P(Verify, VerifyRuns, ::testing::ValuesIn(kVerifyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GenerationBuildTest, NumbersAfterTheHighestNameAndRemovesLeftoversWithoutFollowingLinks) {
  fs::create_directories(profile() / "1-link");
  fs::create_symlink("/does/not/exist", profile() / "4-link");
  fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  test_support::write_file(outside / "precious", "keep me");
  // What builds staged under the name they all once used and under names of their own, of this
  // number and of another; a name that no build makes stays.
  for (const char* leftover :
       {"5-link.tmp", "5-link.0123456789abcdef.tmp", "3-link.tmp", "2-link.fedcba9876543210.tmp"}) {
    fs::create_directories(profile() / leftover / "bin");
    fs::create_symlink(outside, profile() / leftover / "bin" / "link-to-outside");
  }
  test_support::write_file(profile() / "5-link.notes.tmp", "");
  EXPECT_EQ(build({package("a", {"bin/a"})}), "built 5");
  EXPECT_EQ(entries(profile()), (Strings{"1-link", "4-link", "5-link", "5-link.notes.tmp"}));
  EXPECT_EQ(entries(profile() / "5-link" / "bin"), Strings{"a"});
  EXPECT_EQ(test_support::read_file(outside / "precious"), "keep me");
}

TEST_F(GenerationBuildTest, ALeftoverLinkIsRemovedItselfNotItsTarget) {
  fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  test_support::write_file(outside / "precious", "keep me");
  fs::create_directories(profile());
  fs::create_symlink(outside, profile() / "1-link.tmp");
  fs::create_symlink(outside, profile() / "1-link.00000000000000aa.tmp");
  EXPECT_EQ(build({}), "built 1");
  EXPECT_EQ(entries(outside), Strings{"precious"});
  fs::remove_all(profile() / "1-link");
  fs::create_symlink("/does/not/exist", profile() / "2-link.tmp");
  fs::create_symlink("/does/not/exist", profile() / "1-link");
  EXPECT_EQ(build({}), "built 2");
  EXPECT_TRUE(fs::is_directory(profile() / "2-link"));
}

TEST_F(GenerationBuildTest, TheNumberNeverWraps) {
  fs::create_directories(profile() / "4294967295-link");
  EXPECT_EQ(build({}), "no generation number left in '" + profile().string() +
                           "': generation 4294967295 already exists");
  EXPECT_EQ(entries(profile()), Strings{"4294967295-link"});
}

TEST_F(GenerationBuildTest, AFailingHookLeavesTheTemporaryDirectoryAndNoGeneration) {
  auto a = package("a", {"bin/a", "hooks/10-fail*echo nope >&2; exit 1"});
  EXPECT_EQ(build({a}), "hook execution failed: hook '10-fail' failed with exit code 1: nope");
  ASSERT_EQ(entries(profile()), Strings{"1-link.<tag>.tmp"});
  EXPECT_EQ(entries(fs::directory_iterator(profile())->path()), (Strings{"bin", "hooks"}));
}

// A hook's writer that outlives a build that did not complete (a kill of the program's
// executable takes the hooks' guardians along) goes on writing by the path it was given. Each
// build stages under a name of its own and removes what earlier ones left, so that path leads
// into no later generation. The second build's hook plays the stray writer of the first's.
TEST_F(GenerationBuildTest, EachBuildStagesUnderANameOfItsOwn) {
  const fs::path seen = dir_.path() / "seen", fail = dir_.path() / "fail";
  auto a = package("a", {"hooks/1-write*echo \"$PROFILE_NEW_GENERATION\" >> " + seen.string() +
                         "\n[ ! -e " + fail.string() + " ] || exit 1\n" + "touch \"$(head -n 1 " +
                         seen.string() + ")/late\" 2>/dev/null || true"});
  test_support::write_file(fail, "");
  EXPECT_EQ(build({a}), "hook execution failed: hook '1-write' failed with exit code 1: ");
  fs::remove(fail);
  EXPECT_EQ(build({a}), "built 1");
  const std::string given = test_support::read_file(seen);
  const std::string first = given.substr(0, given.find('\n'));
  EXPECT_NE(given, first + "\n" + first + "\n");
  EXPECT_EQ(entries(profile()), Strings{"1-link"});
  EXPECT_EQ(entries(profile() / "1-link"), (Strings{"hooks", "manifest"}));
}

// A daemon a hook starts may stay beside a generation that got its name; beside a build that
// failed it has ended by the time the failure is reported, also when a later hook failed or
// the generation could not take its name.
TEST_F(GenerationBuildTest, WhatTheHooksLeftRunningEndsBeforeAFailedBuildReports) {
#ifdef TEP_TEST_UNDER_EMULATOR
  GTEST_SKIP() << "orphans are adopted by a guardian only where the kernel makes it their reaper";
#endif
  const fs::path pid_file = dir_.path() / "daemon";
  const std::string daemon =
      "hooks/1-daemon*sleep 60 </dev/null >/dev/null 2>&1 & echo $! > " + pid_file.string();
  struct Case {
    const char* name;
    Strings files;
    std::string result;
  };
  const Case cases[] = {
      {"completed", {daemon}, "built 1"},
      {"failed by a later hook",
       {daemon, "hooks/2-fail*exit 4"},
       "hook execution failed: hook '2-fail' failed with exit code 4: "},
      {"failed when it takes its name",
       {daemon, "hooks/2-take*mkdir -p \"${PROFILE_NEW_GENERATION%/*}/1-link/taken\""},
       "failed to rename generation: Directory not empty (os error 39)"},
  };
  int run = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(profile());
    auto a = package("a" + std::to_string(++run), k.files);
    EXPECT_EQ(build({a}), k.result);
    pid_t pid = static_cast<pid_t>(std::stol(test_support::read_file(pid_file)));
    // No wait: an end that came later could meet the next build.
    bool running = ::kill(pid, 0) == 0;
    EXPECT_EQ(running, k.result == "built 1");
    ::kill(pid, SIGKILL);
  }
}

TEST_F(GenerationBuildTest, HooksSeeTheTemporaryDirectoryAndRunBeforeTheManifestIsWritten) {
  fs::path seen = dir_.path() / "seen";
  auto a = package("a", {"hooks/1-look*ls \"$PROFILE_NEW_GENERATION\" > " + seen.string() +
                         "; echo \"$PROFILE_NEW_GENERATION\" >> " + seen.string()});
  EXPECT_EQ(build({a}), "built 1");
  const std::string text = test_support::read_file(seen);
  ASSERT_TRUE(text.starts_with("hooks\n" + profile().string() + "/")) << text;
  const std::string name = text.substr(("hooks\n" + profile().string() + "/").size());
  EXPECT_TRUE(std::regex_match(name, std::regex("1-link\\.[0-9a-f]{16}\\.tmp\n"))) << name;
}

TEST(RequiredFreeBytes, AddsATenthAndSaturates) {
  const std::pair<std::uint64_t, std::uint64_t> rows[] = {
      {0, 0},
      {9, 9},
      {10, 11},
      {2097152, 2306867},
      {18446744073709551615u, 18446744073709551615u},
      {16769767339735956014u, 18446744073709551615u},
      {16769767339735956015u, 18446744073709551615u},
      {16769767339735956010u, 18446744073709551611u}};
  for (auto [unpacked, required] : rows)
    EXPECT_EQ(required_free_bytes(unpacked), required) << unpacked;
}

TEST(RequiredFreeBytes, ExactlyTheRequiredSpaceIsEnough) {
  EXPECT_TRUE(plan_fits(2306867, 2097152));
  EXPECT_FALSE(plan_fits(2306866, 2097152));
  EXPECT_TRUE(plan_fits(0, 0));
  EXPECT_FALSE(plan_fits(18446744073709551614u, 18446744073709551615u));
}

}  // namespace
}  // namespace tep_nix
