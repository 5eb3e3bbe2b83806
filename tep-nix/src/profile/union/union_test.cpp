/*
 * Tests the generation-tree union end to end. Each case builds packages as directories under a
 * temporary "store" from short entry strings, runs build_generation_tree_task into the empty "gen"
 * directory, and compares three things: the error message, a sorted listing of what "gen" holds,
 * and the warnings logged. Store and generation paths are written as "$S" and "$G" so the expected
 * text does not depend on the temporary location. A table covers merging, collision rules, link
 * comparison and cycles. Separate fixture tests cover store entries that cannot be read, examined
 * or created.
 */
#include "tep-nix/src/profile/union/union.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "platform/fs/dir.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/privileges.hpp"
#include "tests/support/temp_dir.hpp"

namespace tep_nix {
namespace {

namespace fs = std::filesystem;

// Replaces every occurrence of `from` in `s` with `to`.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a `to` that contains `from` is not rescanned.
  // For example, replace_all(store + "/a", store, "$S") gives "$S/a".
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

class UnionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A umask of 022 makes the directories the union creates come out as 755, which is the mode
    // the expected trees spell. TearDown puts the caller's umask back.
    old_umask_ = ::umask(022);
    fs::create_directories(root());
    // Discards whatever the log capture already holds, so warnings() returns only lines logged
    // during this test.
    test_support::text_log_capture().take();
  }
  void TearDown() override { ::umask(old_umask_); }

  fs::path store() const { return dir_.path() / "store"; }
  fs::path root() const { return dir_.path() / "gen"; }
  std::string store_text() const { return store().string(); }

  // Entries "pkg:rel/" (directory), "pkg:rel -> text" (symbolic link; "$S" is the store
  // directory) or "pkg:rel" (a regular file). Each package's directory is made on first use;
  // the packages are listed in the order of first mention.
  void make_packages(const std::vector<std::string>& entries) {
    for (const std::string& e : entries) {
      // The entry is split at its first ':'. "a:bin/app" gives package "a" and rest "bin/app"; the
      // rest may itself contain ':'.
      std::string pkg = e.substr(0, e.find(':'));
      std::string rest = e.substr(e.find(':') + 1);
      add_package(pkg);
      fs::path base = store() / pkg;
      // An entry of the form "pkg:" only declares a package, with an empty store directory.
      if (rest.empty()) continue;
      if (auto arrow = rest.find(" -> "); arrow != std::string::npos) {
        fs::path at = base / rest.substr(0, arrow);
        fs::create_directories(at.parent_path());
        // arrow + 4 skips " -> ". "$S" in the target lets a case link into another package's tree,
        // or back into its own.
        fs::create_symlink(replace_all(rest.substr(arrow + 4), "$S", store_text()), at);
      } else if (rest.ends_with('/')) {
        fs::create_directories(base / rest);
      } else {
        fs::create_directories((base / rest).parent_path());
        // Each regular file holds its package's name, so two packages' files at one path never
        // have equal contents.
        test_support::write_file(base / rest, pkg + "\n");
      }
    }
  }

  void add_package(const std::string& name) {
    // Packages are deduplicated by name and kept in order of first mention. That order is the list
    // order the union uses to pick the kept provider, as in the case where "b" is listed first.
    for (const auto& p : packages_)
      if (p.name == name) return;
    fs::create_directories(store() / name);
    PackageRequest r;
    r.name = name;
    r.store_path = (store() / name).string();
    packages_.push_back(r);
  }

  // The generation tree, one line per entry in name order: "rel/ 755" for a directory,
  // "rel -> text" for a link ("$S" for the store directory).
  std::vector<std::string> tree(const fs::path& dir, const std::string& rel = "") const {
    std::vector<std::string> out;
    auto entries = platform::list_dir(dir);
    EXPECT_TRUE(entries) << dir;
    if (!entries) return out;
    // Sorting by name makes the expected lines independent of the order in which the directory is
    // listed.
    std::sort(
        entries->begin(), entries->end(),
        [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
    for (const platform::DirEntry& e : *entries) {
      std::string r = rel.empty() ? e.name : rel + "/" + e.name;
      fs::path p = dir / e.name;
      // The link test comes before is_directory because is_directory follows links. Otherwise a
      // link to a directory would be descended into and listed as a real directory.
      if (fs::is_symlink(p)) {
        out.push_back(r + " -> " + replace_all(fs::read_symlink(p).string(), store_text(), "$S"));
      } else if (fs::is_directory(p)) {
        char mode[8];
        // The mode is printed in octal with no leading zero, so a directory made under umask 022
        // reads "755".
        std::snprintf(mode, sizeof mode, "%o", test_support::mode_of(p));
        out.push_back(r + "/ " + mode);
        auto below = tree(p, r);
        out.insert(out.end(), below.begin(), below.end());
      } else {
        // No expected tree contains this form, so every case asserts that the union leaves only
        // links and real directories.
        out.push_back(r + " (not a link)");
      }
    }
    return out;
  }

  // The error message (with "$S" for the store directory and "$G" for the generation), or "ok".
  std::string run() {
    auto r = build_generation_tree_task(root(), packages_);
    if (r) return "ok";
    // A failure's message is normalised with both substitutions, so messages about either tree
    // compare as fixed text.
    return replace_all(replace_all(r.error().message(), store_text(), "$S"), root().string(), "$G");
  }

  std::vector<std::string> warnings() { return test_support::text_log_capture().take_lines(); }

  test_support::TempDir dir_;
  std::vector<PackageRequest> packages_;
  mode_t old_umask_ = 0;
};

// One table row. `result` is "ok" or the expected error message. `tree` is what "gen" holds
// afterwards, including the partial tree left by a failure. `log` holds the expected warning lines
// in order.
struct UnionCase {
  std::string name;
  std::vector<std::string> packages;
  std::string result;
  std::vector<std::string> tree;
  std::vector<std::string> log;
};

class UnionTable : public UnionTest, public ::testing::WithParamInterface<UnionCase> {};

// Each expected warning is this prefix followed by "path=<rel> pkg_a=<kept package> pkg_b=<dropped
// package>". A rule collision among three packages gives two lines, one for each package after the
// first.
const std::string kKept =
    "WARN tep_nix::profile::union: allowed symlink collision: keeping first provider ";

// In the failing rows, `tree` shows the directories created before the conflict was found and no
// links at the conflicting level. For example, "TwoRegularFilesConflict" leaves only "bin/ 755".
const UnionCase kUnionCases[] = {
    {"NoPackages", {}, "ok", {}, {}},
    {"OnePackageLinksEachTopLevelEntry",
     {"a:bin/app", "a:share/doc/readme", "a:.hidden"},
     "ok",
     {".hidden -> $S/a/.hidden", "bin -> $S/a/bin", "share -> $S/a/share"},
     {}},
    {"SharedDirectoryBecomesARealDirectoryOfLinks",
     {"a:bin/app", "b:bin/tool", "b:lib/libb.so"},
     "ok",
     {"bin/ 755", "bin/app -> $S/a/bin/app", "bin/tool -> $S/b/bin/tool", "lib -> $S/b/lib"},
     {}},
    {"MergesAreRecursive",
     {"a:share/x/one", "b:share/x/two", "b:share/y/three"},
     "ok",
     {"share/ 755", "share/x/ 755", "share/x/one -> $S/a/share/x/one",
      "share/x/two -> $S/b/share/x/two", "share/y -> $S/b/share/y"},
     {}},
    {"TableRuleKeepsTheFirstPackageInListOrder",
     {"b:share/info/dir", "a:share/info/dir", "c:share/info/dir"},
     "ok",
     {"share/ 755", "share/info/ 755", "share/info/dir -> $S/b/share/info/dir"},
     {kKept + "path=share/info/dir pkg_a=b pkg_b=a",
      kKept + "path=share/info/dir pkg_a=b pkg_b=c"}},
    {"AnyComponentRuleMatchesDeepPaths",
     {"a:lib/py/__pycache__/m.pyc", "b:lib/py/__pycache__/m.pyc"},
     "ok",
     {"lib/ 755", "lib/py/ 755", "lib/py/__pycache__/ 755",
      "lib/py/__pycache__/m.pyc -> $S/a/lib/py/__pycache__/m.pyc"},
     {kKept + "path=lib/py/__pycache__/m.pyc pkg_a=a pkg_b=b"}},
    {"FileNameRuleMatchesTheLastComponentOnly",
     {"a:share/icons/hicolor/index.theme", "b:share/icons/hicolor/index.theme"},
     "ok",
     {"share/ 755", "share/icons/ 755", "share/icons/hicolor/ 755",
      "share/icons/hicolor/index.theme -> $S/a/share/icons/hicolor/index.theme"},
     {kKept + "path=share/icons/hicolor/index.theme pkg_a=a pkg_b=b"}},
    {"PrefixRuleMatchesWholeComponentsOnly",
     {"a:share/information", "b:share/information"},
     "symlink conflict at 'share/information': provided by 'a' and 'b'",
     {"share/ 755"},
     {}},
    {"ExactPathRuleDoesNotMatchBelowIt",
     {"a:share/applications/mimeinfo.cache/x", "b:share/applications/mimeinfo.cache/x"},
     "symlink conflict at 'share/applications/mimeinfo.cache/x': provided by 'a' and 'b'",
     {"share/ 755", "share/applications/ 755", "share/applications/mimeinfo.cache/ 755"},
     {}},
    {"TwoRegularFilesConflict",
     {"a:bin/tool", "b:bin/tool"},
     "symlink conflict at 'bin/tool': provided by 'a' and 'b'",
     {"bin/ 755"},
     {}},
    {"DirectoryThenFileConflictNamesTheFile",
     {"a:lib/x/", "b:lib/x/", "c:lib/x"},
     "symlink conflict at 'lib/x': provided by 'a' and 'c'",
     {"lib/ 755"},
     {}},
    {"FileThenDirectoryConflictNamesTheSecond",
     {"a:lib/x", "b:lib/x/", "c:lib/x/"},
     "symlink conflict at 'lib/x': provided by 'a' and 'b'",
     {"lib/ 755"},
     {}},
    {"MixedKindsIgnoreTheTable",
     {"a:share/doc/", "b:share/doc"},
     "symlink conflict at 'share/doc': provided by 'a' and 'b'",
     {"share/ 755"},
     {}},
    {"EqualAbsoluteLinkTextsAreAllowed",
     {"a:bin/tool -> /opt/tool", "b:bin/tool -> /opt/tool"},
     "ok",
     {"bin/ 755", "bin/tool -> $S/a/bin/tool"},
     {kKept + "path=bin/tool pkg_a=a pkg_b=b"}},
    {"LinkTextsAreComparedComponentWise",
     {"a:bin/tool -> /opt//x/./tool", "b:bin/tool -> /opt/x/tool/", "c:bin/tool -> //opt/x/tool"},
     "ok",
     {"bin/ 755", "bin/tool -> $S/a/bin/tool"},
     {kKept + "path=bin/tool pkg_a=a pkg_b=b", kKept + "path=bin/tool pkg_a=a pkg_b=c"}},
    {"EqualRelativeLinkTextsConflict",
     {"a:bin/tool -> ../libexec/tool", "b:bin/tool -> ../libexec/tool"},
     "symlink conflict at 'bin/tool': provided by 'a' and 'b'",
     {"bin/ 755"},
     {}},
    {"DifferentAbsoluteTargetsConflict",
     {"a:bin/tool -> /opt/a", "b:bin/tool -> /opt/b"},
     "symlink conflict at 'bin/tool': provided by 'a' and 'b'",
     {"bin/ 755"},
     {}},
    {"ALinkAndAFileWithTheSameContentConflict",
     {"a:bin/tool -> /opt/tool", "b:bin/tool"},
     "symlink conflict at 'bin/tool': provided by 'a' and 'b'",
     {"bin/ 755"},
     {}},
    {"ASingleDanglingLinkIsLinked",
     {"a:bin/gone -> /does/not/exist", "b:bin/ok"},
     "ok",
     {"bin/ 755", "bin/gone -> $S/a/bin/gone", "bin/ok -> $S/b/bin/ok"},
     {}},
    {"ALinkToADirectoryIsMergedLikeADirectory",
     {"x:files/one", "a:share -> $S/x/files", "b:share/two"},
     "ok",
     {"files -> $S/x/files", "share/ 755", "share/one -> $S/a/share/one",
      "share/two -> $S/b/share/two"},
     {}},
    {"ASelfLinkWithOneProviderIsNotDescended",
     {"a:lib/self -> $S/a", "b:lib/other"},
     "ok",
     {"lib/ 755", "lib/other -> $S/b/lib/other", "lib/self -> $S/a/lib/self"},
     {}},
    {"ASelfLinkThatWouldBeMergedIsACycle",
     {"a:lib/self -> $S/a", "b:lib/self/"},
     "symlink cycle detected at '$S/a/lib/self'",
     {"lib/ 755"},
     {}},
    {"ALinkToADirectoryAboveItThatWouldBeMergedIsACycle",
     {"a:lib/sub/up -> $S/a/lib", "b:lib/sub/up/"},
     "symlink cycle detected at '$S/a/lib/sub/up'",
     {"lib/ 755", "lib/sub/ 755"},
     {}},
    {"ADanglingLinkBelowAMergedDirectoryIsALeaf",
     {"a:bin/x -> /gone", "b:bin/x/"},
     "symlink conflict at 'bin/x': provided by 'a' and 'b'",
     {"bin/ 755"},
     {}},
};

// Every row checks the result, the tree and the log together. An error row therefore also proves
// that no warning was logged and fixes the partial tree.
TEST_P(UnionTable, BuildsTheTreeOrFails) {
  const UnionCase& c = GetParam();
  make_packages(c.packages);
  EXPECT_EQ(run(), c.result);
  EXPECT_EQ(tree(root()), c.tree);
  EXPECT_EQ(warnings(), c.log);
}

// gtest uses the case name as the test name, so each name must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, UnionTable, ::testing::ValuesIn(kUnionCases),
                         [](const auto& info) { return info.param.name; });

// A store path that is a regular file fails when it is read as a directory, and the OS error text
// and number are part of the message.
TEST_F(UnionTest, AStorePathThatIsNotADirectoryCannotBeRead) {
  make_packages({"a:bin/app"});
  PackageRequest file;
  file.name = "file";
  file.store_path = (store() / "plain").string();
  test_support::write_file(store() / "plain", "x");
  packages_.push_back(file);
  EXPECT_EQ(run(), "failed to read store directory '$S/plain': Not a directory (os error 20)");
}

// Package "a" comes first yet nothing is linked. This shows that every package root is examined
// before any entry is created.
TEST_F(UnionTest, AMissingStorePathFailsBeforeAnythingIsMade) {
  make_packages({"a:bin/app"});
  PackageRequest gone;
  gone.name = "gone";
  gone.store_path = (store() / "gone").string();
  packages_.push_back(gone);
  // The missing path is reported as a stat failure on the store entry, not as a directory read
  // failure.
  EXPECT_EQ(run(), "failed to stat store entry '$S/gone': No such file or directory (os error 2)");
  EXPECT_EQ(tree(root()), std::vector<std::string>{});
}

// A link that targets itself cannot be followed, so examining it fails with the "too many levels"
// error instead of being treated as a leaf.
TEST_F(UnionTest, ALinkLoopBelowAPackageCannotBeExamined) {
  make_packages({"a:loop -> $S/a/loop"});
  EXPECT_EQ(run(),
            "failed to stat store entry '$S/a/loop': Too many levels of symbolic links (os "
            "error 40)");
}

TEST_F(UnionTest, AnUnreadableProviderDirectoryIsReported) {
  make_packages({"a:share/x/one", "b:share/x/two"});
  // Both packages provide share/x, so the union has to list b's copy in order to merge it.
  // Removing every permission makes that listing fail.
  fs::permissions(store() / "b" / "share" / "x", fs::perms::none);
  {
    test_support::NoPermissionOverride modes_bind;  // root reads every directory
    EXPECT_EQ(run(),
              "failed to read store directory '$S/b/share/x': Permission denied (os error 13)");
  }
  // Permissions are given back so the temporary directory can be listed and removed when the test
  // ends.
  fs::permissions(store() / "b" / "share" / "x", fs::perms::owner_all);
}

TEST_F(UnionTest, AnEntryThatCannotBeCreatedIsReportedWithItsPath) {
  make_packages({"a:bin/app"});
  // A pre-existing "bin" in the generation breaks the requirement that root be empty. Creating the
  // link then fails with EEXIST, and the message names the generation path.
  fs::create_directories(root() / "bin");
  EXPECT_EQ(run(), "failed to create symlink '$G/bin': File exists (os error 17)");
}

}  // namespace
}  // namespace tep_nix
