/*
 * Tests prune_generations on real temporary directories. Each case builds a profile of numbered
 * generation directories, adds current links, next markers, temporaries or chosen times, prunes
 * it, then compares the sorted remaining names and the returned count. Age cases use a fixed
 * clock, and times are set relative to it, so the cut-off arithmetic is exact to the nanosecond.
 * Some tests capture the text log to check the order and fields of reports, and the last one uses
 * the immutable attribute to make a removal fail.
 */
#include "tep-nix/src/gc/prune.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tep_nix {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// A generation directory with one entry, as the build leaves it.
void make_generation(const fs::path& profile, std::uint32_t n) {
  // The inner link gives each generation content to delete; its target need not exist.
  fs::create_directories(profile / (std::to_string(n) + "-link") / "bin");
  fs::create_symlink("/nix/store/aaaa-pkg/bin/tool",
                     profile / (std::to_string(n) + "-link") / "bin" / "tool");
}

void make_generations(const fs::path& profile, std::uint32_t count) {
  for (std::uint32_t n = 1; n <= count; ++n) make_generation(profile, n);
}

// The entry names of the profile directory, sorted.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

GcConfig keep(std::uint32_t generations, std::vector<std::uint32_t> listed = {}) {
  GcConfig c;
  c.keep_generations = generations;
  c.protected_generations = std::move(listed);
  return c;
}

// The time the policy table's runs take as now.
constexpr timespec kNow{1700000000, 250000000};
// Passed as the WallClock, so every age case sees the same now: 1700000000 s plus 250000000 ns.
std::expected<timespec, platform::ErrorPtr> fixed_clock() { return kNow; }

void set_mtime(const fs::path& p, std::int64_t seconds_ago, timespec now = kNow) {
  // Both access and modification times are set. seconds_ago shifts only the seconds and keeps
  // now's nanoseconds, so an entry set 7 days back lands exactly on a 7-day cut-off.
  struct timespec times[2] = {{now.tv_sec - seconds_ago, now.tv_nsec},
                              {now.tv_sec - seconds_ago, now.tv_nsec}};
  // AT_SYMLINK_NOFOLLOW sets the time of the entry itself, even when it is a link.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

constexpr std::int64_t kDay = 86400;

TEST(PruneGenerations, Policy) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> setup;
    GcConfig config;
    std::vector<std::string> remaining;
    std::uint32_t removed;
    // Cases that name no clock use the fixed one.
    WallClock clock = fixed_clock;
  };
  auto current_to = [](std::string target) {
    return [target](const fs::path& p) { fs::create_symlink(target, p / "current"); };
  };
  // Every case starts from generations 1 to 5. In the first case, the expected result shows the
  // default config keeping 4 and 5 besides current's 3, so 1 and 2 go.
  const Case cases[] = {
      {"defaults keep the newest two and current",
       current_to("3-link"),
       GcConfig{},
       {"3-link", "4-link", "5-link", "current"},
       2},
      {"keep 0 still keeps the newest", [](const fs::path&) {}, keep(0), {"5-link"}, 4},
      {"an absolute current target protects by its number",
       current_to("/elsewhere/2-link"),
       keep(1),
       {"2-link", "5-link", "current"},
       3},
      {"listed generations stay",
       [](const fs::path&) {},
       keep(1, {1, 3, 9}),
       {"1-link", "3-link", "5-link"},
       2},
      {"next markers protect their targets; other markers protect nothing",
       [](const fs::path& p) {
         // A relative target protects 2, and the absolute one below protects 3.
         fs::create_symlink("2-link", p / "next.v1");
         fs::create_symlink(p / "3-link", p / "next");
         // A regular file named like a marker is not a link, so it is skipped and its content
         // protects nothing.
         test_support::write_file(p / "next.v2", "4-link");
         // A target inside a generation rather than the generation itself protects nothing here,
         // so 4 goes.
         fs::create_symlink("4-link/bin", p / "next.v3");
         // Without the dot the name is not a marker, so 1 goes even though it points there;
         // removed are 1 and 4.
         fs::create_symlink("1-link", p / "nextv4");
       },
       keep(1),
       {"2-link", "3-link", "5-link", "next", "next.v1", "next.v2", "next.v3", "nextv4"},
       2},
      {"keep_days keeps those modified after the cut-off",
       [](const fs::path& p) {
         // Against a cut-off of now minus 604800 s, 1 (8 days) and 3 (two seconds past 7 days) go,
         // 2 (6 days) and 4 (a minute short of 7 days) stay, and 5 stays as newest despite being
         // 30 days old.
         set_mtime(p / "1-link", 8 * kDay);
         set_mtime(p / "2-link", 6 * kDay);
         set_mtime(p / "3-link", 7 * kDay + 2);
         set_mtime(p / "4-link", 7 * kDay - 60);
         set_mtime(p / "5-link", 30 * kDay);
       },
       GcConfig{0, 7u, {}, PeriodicGc::Enabled},
       {"2-link", "4-link", "5-link"},
       2},
      {"a generation modified exactly at the cut-off is old enough to go",
       [](const fs::path& p) {
         for (int n = 1; n <= 5; ++n) set_mtime(p / (std::to_string(n) + "-link"), 9 * kDay);
         // Exactly 7 days back with now's nanoseconds equals the cut-off, and equal is not after,
         // so 3 goes.
         set_mtime(p / "3-link", 7 * kDay);
         // One nanosecond after the cut-off, so 4 stays; 1, 2 and 3 go, giving 3.
         set_mtime(p / "4-link", 7 * kDay, timespec{kNow.tv_sec, kNow.tv_nsec + 1});
       },
       GcConfig{0, 7u, {}, PeriodicGc::Enabled},
       {"4-link", "5-link"},
       3},
      {"a clock that cannot be read keeps every generation by age",
       [](const fs::path& p) { set_mtime(p / "1-link", 40 * kDay); },
       GcConfig{0, 7u, {}, PeriodicGc::Enabled},
       {"1-link", "2-link", "3-link", "4-link", "5-link"},
       0,
       [] { return std::expected<timespec, platform::ErrorPtr>(
                std::unexpected(platform::share(platform::OsError(EINVAL)))); }},
      {"a generation under a padded name goes by that name, each entry of a number once",
       [](const fs::path& p) {
         // Numbers 2 and 4 now have three and two entries. With keep 0 and current on 5, only 5
         // stays, so 1, 0002, 02, 2, 3, 004 and 4 are each removed once: 7.
         fs::create_directories(p / "004-link");
         fs::create_directories(p / "0002-link");
         fs::create_directories(p / "02-link");
         fs::create_symlink("5-link", p / "current");
       },
       keep(0),
       {"5-link", "current"},
       7},
      {"a padded entry of a protected number stays",
       [](const fs::path& p) {
         fs::create_directories(p / "004-link");
         // current naming "004-link" protects number 4, which keeps both 004-link and 4-link; 1, 2
         // and 3 go.
         fs::create_symlink("004-link", p / "current");
       },
       keep(0),
       {"004-link", "4-link", "5-link", "current"},
       3},
      {"keep_days reads a padded entry's age under its own name",
       [](const fs::path& p) {
         // Age goes by entry name: 004-link is one day old and stays, while 4-link of the same
         // number is 30 days old and goes, as do 1, 2 and 0003-link; 4 in all.
         for (const char* old : {"1-link", "2-link", "4-link"}) set_mtime(p / old, 30 * kDay);
         fs::rename(p / "3-link", p / "0003-link");
         set_mtime(p / "0003-link", 30 * kDay);
         fs::create_directories(p / "004-link");
         set_mtime(p / "004-link", kDay);
       },
       GcConfig{0, 7u, {}, PeriodicGc::Enabled},
       {"004-link", "5-link"},
       4},
      {"a keep_days reaching before the epoch keeps every generation",
       [](const fs::path& p) {
         // keep_days 4294967295 puts the cut-off at 1700000000 − 371085174288000 s, long before
         // the epoch, so even 40-day-old entries stay.
         for (int n = 1; n <= 5; ++n) set_mtime(p / (std::to_string(n) + "-link"), 40 * kDay);
       },
       GcConfig{0, 4294967295u, {}, PeriodicGc::Enabled},
       {"1-link", "2-link", "3-link", "4-link", "5-link"},
       0},
  };
  for (const auto& c : cases) {
    // Each case gets its own directory, and the trace names the case that fails.
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path profile = dir / "tep";
    make_generations(profile, 5);
    c.setup(profile);
    auto removed = prune_generations(profile, c.config, c.clock);
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(*removed, c.removed);
    EXPECT_EQ(entries(profile), c.remaining);
  }
}

TEST(PruneGenerations, GenerationsGoInAscendingOrderUnderTheirOwnNames) {
  auto& log = test_support::text_log_capture();
  TempDir dir;
  fs::path profile = dir / "tep";
  make_generations(profile, 3);
  // Generation 10 is the newest and stays; the log must list 1, 2 and 3 in numeric order, whatever
  // order the directory yields.
  make_generation(profile, 10);
  // Drops records from before the prune.
  log.take();
  ASSERT_EQ(prune_generations(profile, keep(1)), 3u);
  std::vector<std::string> lines;
  for (const auto& r : log.take())
    lines.push_back(r.message + " " + r.fields.at(0).second + " " + r.fields.at(1).second);
  const std::string p = profile.string();
  EXPECT_EQ(lines, (std::vector<std::string>{"removing old generation 1 " + p + "/1-link",
                                             "removing old generation 2 " + p + "/2-link",
                                             "removing old generation 3 " + p + "/3-link"}));
}

TEST(PruneGenerations, RemovalNeverFollowsLinks) {
  TempDir dir;
  fs::path profile = dir / "tep";
  fs::path outside = dir / "outside";
  fs::create_directories(outside / "sub");
  test_support::write_file(outside / "sub" / "keep", "x");
  fs::create_directories(profile);
  // Links to outside sit where removal reaches them: 1-link is one, 2-link holds one, and old.tmp
  // is one. Three entries go, and the file behind them must survive.
  fs::create_symlink(outside, profile / "1-link");
  make_generation(profile, 2);
  fs::create_symlink(outside, profile / "2-link" / "escape");
  fs::create_symlink(outside, profile / "old.tmp");
  make_generation(profile, 3);
  ASSERT_EQ(prune_generations(profile, keep(1)), 3u);
  EXPECT_EQ(entries(profile), std::vector<std::string>{"3-link"});
  EXPECT_EQ(test_support::read_file(outside / "sub" / "keep"), "x");
}

TEST(PruneGenerations, LeftoversAndTheStaleMarker) {
  auto& log = test_support::text_log_capture();
  TempDir dir;
  fs::path profile = dir / "tep";
  make_generation(profile, 1);
  fs::create_directories(profile / "7-link.tmp" / "bin");
  fs::create_directories(profile / "7-link.0123456789abcdef.tmp" / "bin");  // a build's own name
  fs::create_symlink("/nowhere", profile / ".next.tmp");
  test_support::write_file(profile / "servers.json.TMP", "{}");
  test_support::write_file(profile / "a.Tmp", "");
  // These stay: ".tmp" has its only dot first, "tmp" has none, "x.tmpl" has a four-letter
  // extension, and the rest have other extensions or none.
  for (const char* kept : {".tmp", "tmp", "x.tmpl", ".lock", "notes.txt", "last-gc"})
    test_support::write_file(profile / kept, "");
  test_support::write_file(profile / ".last-gc", "");
  log.take();
  // Five temporaries go (7-link.tmp, the long build name, .next.tmp, servers.json.TMP, a.Tmp); the
  // marker is not counted, and 1-link stays as newest.
  ASSERT_EQ(prune_generations(profile, GcConfig{}), 5u);
  EXPECT_EQ(entries(profile), (std::vector<std::string>{".lock", ".tmp", "1-link", "last-gc",
                                                        "notes.txt", "tmp", "x.tmpl"}));
  auto lines = log.take_lines(false);
  ASSERT_FALSE(lines.empty());
  // The marker is handled right after the scan and before any leftover, so its line comes first.
  EXPECT_EQ(lines.front(), "INFO tep_nix::gc: removing stale gc marker");
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "INFO tep_nix::gc: removing leftover temp entry"), 5);
}

TEST(PruneGenerations, AStaleTemporaryNameOfAPrunedGenerationGoesWithIt) {
  TempDir dir;
  fs::path profile = dir / "tep";
  make_generations(profile, 3);
  fs::create_directories(profile / "1-link.tmp" / "half");
  // The stale temporary of generation 1 is cleared inside that generation's pruning and skipped in
  // the leftover pass, so only the two generations count.
  ASSERT_EQ(prune_generations(profile, keep(1)), 2u);
  EXPECT_EQ(entries(profile), std::vector<std::string>{"3-link"});
}

TEST(PruneGenerations, NothingToDo) {
  TempDir dir;
  EXPECT_EQ(prune_generations(dir / "absent", GcConfig{}), 0u);
  fs::create_directories(dir / "tep");
  test_support::write_file(dir / "tep" / "current", "not a link");
  // With no generations, pruning returns before current is read, so a current that is not a link
  // causes no error here.
  EXPECT_EQ(prune_generations(dir / "tep", keep(0)), 0u);
}

TEST(PruneGenerations, ACurrentThatIsNotALinkStopsPruning) {
  TempDir dir;
  fs::path profile = dir / "tep";
  make_generations(profile, 3);
  // With generations present, the same kind of non-link current fails to read, and nothing is
  // removed.
  test_support::write_file(profile / "current", "2-link");
  auto removed = prune_generations(profile, keep(0));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), CleanupError::Kind::Cleanup);
  EXPECT_EQ(removed.error().removed(), 0u);
  EXPECT_EQ(removed.error().message(), "generation cleanup failed: Invalid argument (os error 22)");
  EXPECT_EQ(entries(profile), (std::vector<std::string>{"1-link", "2-link", "3-link", "current"}));
}

TEST(PruneGenerations, UnreadableModificationTimes) {
  auto& log = test_support::text_log_capture();
  TempDir dir;
  fs::path profile = dir / "tep";
  make_generation(profile, 1);
  // A dangling link: stat fails with ENOENT and lstat shows a non-directory, so it is pruned as
  // stray with one warning.
  fs::create_symlink("/nowhere", profile / "2-link");
  make_generation(profile, 3);
  set_mtime(profile / "1-link", 9 * kDay);
  log.take();
  ASSERT_EQ(prune_generations(profile, GcConfig{0, 7u, {}, PeriodicGc::Enabled}), 2u);
  EXPECT_EQ(entries(profile), std::vector<std::string>{"3-link"});
  auto records = log.take();
  auto warn = std::find_if(records.begin(), records.end(),
                           [](const auto& r) { return r.level == platform::log::Level::Warn; });
  ASSERT_NE(warn, records.end());
  EXPECT_EQ(warn->message, "cannot read generation mtime: No such file or directory (os error 2)");
  EXPECT_EQ(warn->fields,
            (std::vector<std::pair<std::string, std::string>>{
                {"generation", "2"}, {"path", (profile / "2-link").string()}, {"stray", "true"}}));
}

// Root ignores permissions; the immutable attribute stops even root.
class ImmutableEntry {
 public:
  explicit ImmutableEntry(fs::path p) : path_(std::move(p)) {
    // ok_ records whether chattr succeeded; without root or file-system attributes it fails and
    // the test skips.
    ok_ = std::system(("chattr +i '" + path_.string() + "' 2>/dev/null").c_str()) == 0;
  }
  ~ImmutableEntry() {
    // Clears the attribute again so the temporary directory can be deleted.
    if (ok_) (void)std::system(("chattr -i '" + path_.string() + "'").c_str());
  }
  bool ok() const { return ok_; }

 private:
  fs::path path_;
  bool ok_ = false;
};

TEST(PruneGenerations, AFailedRemovalIsCountedAndPruningGoesOn) {
  TempDir dir;
  fs::path profile = dir / "tep";
  make_generations(profile, 4);
  test_support::write_file(profile / "z.tmp", "");
  ImmutableEntry stuck(profile / "2-link");
  if (!stuck.ok()) GTEST_SKIP() << "needs chattr +i (root on a file system with attributes)";
  // Keep 1 makes 1, 2, 3 and z.tmp four attempts; 2-link cannot be moved aside, so 3 are removed
  // and the error names 2-link as the first failure.
  auto removed = prune_generations(profile, keep(1));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), CleanupError::Kind::RemovalFailures);
  EXPECT_EQ(removed.error().removed(), 3u);
  EXPECT_EQ(removed.error().message(),
            "failed to remove 1 of 4 profile entries; first failure was 2-link: Operation not "
            "permitted (os error 1)");
  EXPECT_EQ(removed.error().source()->message(), "Operation not permitted (os error 1)");
  // The generation that could not be moved aside is still whole under its own name.
  EXPECT_EQ(entries(profile), (std::vector<std::string>{"2-link", "4-link"}));
  EXPECT_TRUE(fs::is_symlink(profile / "2-link" / "bin" / "tool"));
}

}  // namespace
}  // namespace tep_nix
