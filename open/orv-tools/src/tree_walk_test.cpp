/*
 * Tests TreeWalk against real directories under a temporary root. Each test pulls entries with
 * next() until it yields nothing, then checks the entries' relative paths, types and depths, the
 * pre-order in which they come, how many descriptors the walk holds along the way, and the error
 * that a missing start gives.
 */
#include "open/orv-tools/src/tree_walk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "tests/support/temp_dir.hpp"

namespace orv_tools {
namespace {

namespace fs = std::filesystem;

// The count includes every descriptor the process has open, those of the test framework too, so
// callers compare it with a base taken before the walk starts.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A chain deeper than the handle limit, with files at every level: every entry comes exactly
// once, after its directory, and the walk never holds more than the limit of handles.
TEST(TreeWalkTest, DeepTreeIsWalkedPreOrderWithinTheHandleLimit) {
  test_support::TempDir t;
  fs::path dir = t / "root";
  // The empty string stands for the root itself, whose rel is empty. Each of the 25 levels adds
  // files a and b and the next directory d, and the link below adds one more, so 1 + 25 × 3 + 1 =
  // 77 entries are expected.
  std::vector<std::string> expected{""};
  fs::path rel;
  for (int level = 0; level < 25; ++level) {
    fs::create_directories(dir);
    for (const char* f : {"a", "b"}) {
      test_support::write_file(dir / f, "x");
      expected.push_back((rel / f).native());
    }
    dir /= "d";
    rel /= "d";
    expected.push_back(rel.native());
  }
  // The deepest "d" was listed in the last round but is only created here, and it stays empty.
  fs::create_directories(dir);
  // A link from root back to its parent must be listed as a Symlink and not entered; entering it
  // would list the tree again under "up" and the sorted lists would differ.
  fs::create_symlink("..", t / "root/up");
  expected.push_back("up");

  std::size_t base = open_descriptors();
  std::size_t most = 0;
  std::map<std::string, EntryType> seen;
  std::vector<std::string> order;
  TreeWalk walk(t / "root");
  while (auto item = walk.next()) {
    ASSERT_TRUE(*item) << (*item).error().message();
    // Sampled after every entry, so "most" is the peak number of descriptors the walk holds
    // between two calls of next().
    most = std::max(most, open_descriptors() - base);
    const WalkEntry& e = **item;
    EXPECT_EQ(e.path, e.rel.empty() ? t / "root" : t / "root" / e.rel);
    // emplace fails on a repeated rel, so each entry must come exactly once.
    EXPECT_TRUE(seen.emplace(e.rel.native(), e.type).second) << e.rel;
    if (!e.rel.empty()) {
      // The parent of a top-level entry is "", the root, so this also checks that the root comes
      // first.
      EXPECT_TRUE(seen.contains(e.rel.parent_path().native())) << e.rel << " before its dir";
    }
    order.push_back(e.rel.native());
  }
  // The order among siblings is not fixed, so only the sorted lists are compared.
  std::sort(order.begin(), order.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(order, expected);
  EXPECT_EQ(seen["up"], EntryType::Symlink);
  // One descriptor of the count above is the listing of /proc/self/fd itself.
  EXPECT_LE(most, TreeWalk::kMaxOpenDirs + 1);
}

TEST(TreeWalkTest, DepthOneListsOnlyDirectChildrenAndALinkedRootIsEntered) {
  test_support::TempDir t;
  fs::create_directories(t / "real/sub");
  test_support::write_file(t / "real/sub/deep", "x");
  test_support::write_file(t / "real/f", "x");
  fs::create_symlink("real", t / "link");
  // The 1 limits the depth: "sub" is listed but "sub/deep" is not. The start is a link and is
  // reported as a Symlink at depth 0, yet the children of its target are listed.
  TreeWalk walk(t / "link", 1);
  std::vector<std::string> names;
  while (auto item = walk.next()) {
    ASSERT_TRUE(*item);
    if ((*item)->depth == 0) {
      EXPECT_EQ((*item)->type, EntryType::Symlink);
    }
    names.push_back((*item)->rel.native());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"", "f", "sub"}));
}

TEST(TreeWalkTest, MissingStartIsAnErrorNamingThePath) {
  TreeWalk walk("/nonexistent/start");
  auto item = walk.next();
  // The outer optional is engaged, so an item came, and the inner result holds an error.
  ASSERT_TRUE(item && !*item);
  EXPECT_EQ(item->error().message(),
            "IO error for operation on /nonexistent/start: No such file or directory (os error 2)");
  EXPECT_EQ(item->error().debug(),
            "WalkError { path: \"/nonexistent/start\", error: Os { code: 2, kind: NotFound, "
            "message: \"No such file or directory\" } }");
  ASSERT_NE(item->error().source(), nullptr);
  EXPECT_EQ(item->error().source()->message(), "No such file or directory (os error 2)");
  // After the error the walk is over, and the next call yields nothing.
  EXPECT_FALSE(walk.next());
}

}  // namespace
}  // namespace orv_tools
