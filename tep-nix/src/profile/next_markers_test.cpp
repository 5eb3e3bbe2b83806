/*
 * Tests the next-marker functions against a real temporary directory: the fixture creates links,
 * files and directories in it with raw system calls, and each test compares the directory's full
 * listing with the expected set of names. Name matching is tested alone, without the fixture.
 * Together the cases fix which entries count as markers, that bulk removal takes only symbolic
 * links, that staging leaves one marker behind, and how missing directories, a directory in the
 * marker's place and versions that are not one file name part are handled.
 */
#include "tep-nix/src/profile/next_markers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "platform/fs/dir.hpp"
#include "platform/fs/fs.hpp"
#include "tep-nix/src/profile/generations.hpp"
#include "tests/support/temp_dir.hpp"

namespace tep_nix {
namespace {

using std::filesystem::path;
using test_support::TempDir;

// Each test gets a fresh TempDir; the helpers create entries in it by bare name.
class Markers : public ::testing::Test {
 protected:
  path p() const { return dir_.path(); }
  // The target is written literally and need not exist, so dangling links can be made.
  void link(const std::string& name, const std::string& target) {
    ASSERT_EQ(::symlink(target.c_str(), (p() / name).c_str()), 0);
  }
  void file(const std::string& name) { test_support::write_file(p() / name, "x"); }
  void dir(const std::string& name) { ASSERT_EQ(::mkdir((p() / name).c_str(), 0755), 0); }
  // Lists every entry of the directory, so the expectations also catch stray names such as a
  // leftover `.next.tmp`.
  std::set<std::string> names() const {
    std::set<std::string> out;
    auto entries = platform::list_dir(p());
    for (const platform::DirEntry& e : *entries) out.insert(e.name);
    return out;
  }
  // lstat examines the link itself rather than its target, so a dangling link still counts as a
  // link.
  bool is_link(const std::string& name) const {
    struct stat st {};
    return ::lstat((p() / name).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }

  TempDir dir_;
};

// "next.tmp" counts because it begins with "next.", while the staging name ".next.tmp" starts with
// a dot and does not.
TEST(NextMarkerName, WhatCounts) {
  for (const char* n : {"next", "next.", "next.1.2", "next..", "next.tmp"})
    EXPECT_TRUE(is_next_marker_name(n)) << n;
  for (const char* n : {"", "nex", "nextx", "next-1", "Next.1", ".next.tmp", "anext.1"})
    EXPECT_FALSE(is_next_marker_name(n)) << n;
}

// "next.dangling" is removed although its target is missing; the regular file next.1.3 and the
// directory next.old stay because they are not links; "nextx" and "current" are not marker names.
TEST_F(Markers, RemoveDeletesOnlyLinkMarkersAndKeepsTheNamedOne) {
  link("next", "1-link");
  link("next.", "1-link");
  link("next.1.1", "1-link");
  link("next.1.2", "2-link");
  link("next.dangling", "gone");
  file("next.1.3");
  dir("next.old");
  link("nextx", "1-link");
  link("current", "1-link");
  // The kept entry is given as a full entry name, not as a version.
  ASSERT_TRUE(remove_next_markers(p(), "next.1.2"));
  EXPECT_EQ(names(),
            (std::set<std::string>{"next.1.2", "next.1.3", "next.old", "nextx", "current"}));
  // With nothing kept, the link spared by the first call goes too.
  ASSERT_TRUE(remove_next_markers(p(), std::nullopt));
  EXPECT_EQ(names(), (std::set<std::string>{"next.1.3", "next.old", "nextx", "current"}));
}

// Both calls treat a missing directory as having no markers.
TEST_F(Markers, MissingProfileIsNoError) {
  EXPECT_TRUE(remove_next_markers(p() / "missing", std::nullopt));
  EXPECT_TRUE(consume_next_marker(p() / "missing", "1.2"));
}

TEST_F(Markers, ClearRemovesEveryLinkMarker) {
  link("next", "1-link");
  link("next.a", "1-link");
  file("next.b");
  ASSERT_TRUE(clear_next_markers(p()));
  EXPECT_EQ(names(), (std::set<std::string>{"next.b"}));
  // The sync runs also when nothing was removed, so a missing profile is an error here.
  auto r = clear_next_markers(p() / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ENOENT);
}

// Both old link markers go, the plain "next" included, and the leftover regular file at the
// staging name is replaced. The directory next.old survives. Generation 12 gives the relative
// target "12-link".
TEST_F(Markers, StagingLeavesExactlyOneMarkerThroughTheTemporaryName) {
  link("next.2023-11-30", "3-link");
  link("next", "3-link");
  dir("next.old");
  file(".next.tmp");  // a leftover of an interrupted staging
  ASSERT_TRUE(stage_next_marker(p(), 12, "2024-05-01"));
  EXPECT_EQ(names(), (std::set<std::string>{"next.2024-05-01", "next.old"}));
  ASSERT_TRUE(is_link("next.2024-05-01"));
  EXPECT_EQ(*platform::read_link(p() / "next.2024-05-01"), "12-link");
}

// A regular file at the marker's own name is replaced by the rename. A directory there makes the
// rename fail with EISDIR, and the staged link is left at `.next.tmp`.
TEST_F(Markers, StagingReplacesAFileOfTheMarkersNameButNotADirectory) {
  file("next.1.2");
  ASSERT_TRUE(stage_next_marker(p(), 4, "1.2"));
  EXPECT_TRUE(is_link("next.1.2"));
  EXPECT_EQ(*platform::read_link(p() / "next.1.2"), "4-link");

  dir("next.9");
  auto r = stage_next_marker(p(), 5, "9");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), EISDIR);
  EXPECT_TRUE(is_link(".next.tmp"));  // nothing is rolled back
}

// Staging refuses them; consuming finds no such marker, which is success.
TEST_F(Markers, VersionsThatWouldLeaveTheDirectoryNameNoMarker) {
  // next.a is a directory holding a link b, so the version "a/b" would reach a real entry if it
  // were joined as a path; the final checks show that entry survives.
  dir("next.a");
  link("next.b", "1-link");
  link("next.a/b", "1-link");
  using namespace std::string_literals;
  // The `s` suffix keeps the embedded NUL in "b\0x"; a plain C string would end at it.
  for (std::string v : {"a/../../x"s, "../x"s, "a/b"s, "b\0x"s}) {
    auto r = stage_next_marker(p(), 1, v);
    ASSERT_FALSE(r) << v;
    EXPECT_EQ(r.error().code(), EINVAL);
    EXPECT_TRUE(consume_next_marker(p(), v)) << v;
  }
  EXPECT_EQ(names(), (std::set<std::string>{"next.a", "next.b"}));
  EXPECT_TRUE(std::filesystem::is_symlink(p() / "next.a" / "b"));
}

// Unlike bulk removal, consuming also deletes a regular file. Consuming "1.2" twice tests the
// already-gone case, and the directory next.4 fails with EISDIR and stays.
TEST_F(Markers, ConsumeRemovesTheVersionsMarkerOfAnyTypeButADirectory) {
  link("next.1.2", "5-link");
  link("next.1.1", "4-link");
  file("next.3");
  dir("next.4");
  ASSERT_TRUE(consume_next_marker(p(), "1.2"));
  ASSERT_TRUE(consume_next_marker(p(), "1.2"));  // already gone
  ASSERT_TRUE(consume_next_marker(p(), "3"));
  auto r = consume_next_marker(p(), "4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), EISDIR);
  EXPECT_EQ(names(), (std::set<std::string>{"next.1.1", "next.4"}));
}

}  // namespace
}  // namespace tep_nix
