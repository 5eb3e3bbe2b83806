/*
 * Tests generation name parsing, staging names, last-component extraction and the profile
 * directory scans. Name rules are tables of accepted and rejected strings. The ProfileDir fixture
 * creates directories, links and files in a temporary profile so the scans meet every entry kind
 * they must tell apart.
 */
#include "tep-nix/src/profile/generations.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/dir.hpp"
#include "tests/support/privileges.hpp"
#include "tests/support/temp_dir.hpp"

namespace tep_nix {
namespace {

using std::filesystem::path;
using test_support::TempDir;

// Leading zeros and a single '+' are accepted, and the largest 32-bit value still parses.
TEST(GenerationLinkName, NamesThatCount) {
  const std::pair<const char*, std::uint32_t> rows[] = {
      {"0-link", 0},   {"1-link", 1},   {"+5-link", 5},
      {"005-link", 5}, {"007-link", 7}, {"4294967295-link", 4294967295u},
  };
  for (auto [name, n] : rows) EXPECT_EQ(parse_generation_link_name(name), n) << name;
}

// Staging names, uppercase suffixes, spaces, hex and signs, values past 32 bits and a trailing '/'
// must all fail.
TEST(GenerationLinkName, NamesThatDoNot) {
  const char* rows[] = {
      "",
      "link",
      "-link",
      "+-link",
      "--link",
      "-5-link",
      "++5-link",
      "5-link.tmp",
      "5-link.0123456789abcdef.tmp",
      "5-LINK",
      "5 -link",
      " 5-link",
      "5link",
      "5-links",
      "a5-link",
      "0x5-link",
      "4294967296-link",
      "99999999999999999999-link",
      "current",
      "next.1",
      "5-link/",
  };
  for (const char* name : rows) EXPECT_EQ(parse_generation_link_name(name), std::nullopt) << name;
}

// Accepted staging names have a tag of exactly 16 lowercase hex digits or no tag. Uppercase hex,
// 15 or 17 digits, a non-hex tag, a missing '.', or a number that does not parse are rejected.
TEST(GenerationStagingName, IsTheBuildsOwnAndKnownAsALeftoverByItsForm) {
  EXPECT_EQ(generation_staging_name(5, 0x1f), "5-link.000000000000001f.tmp");
  EXPECT_EQ(generation_staging_name(4294967295u, 0xfedcba9876543210u),
            "4294967295-link.fedcba9876543210.tmp");
  for (const char* name : {"5-link.tmp", "5-link.0123456789abcdef.tmp", "007-link.tmp",
                           "12-link.ffffffffffffffff.tmp"})
    EXPECT_TRUE(is_generation_staging_name(name)) << name;
  for (const char* name :
       {"5-link", "5-link.TMP", "5-link.0123456789ABCDEF.tmp", "5-link.0123456789abcde.tmp",
        "5-link.0123456789abcdef0.tmp", "5-link.notes.tmp", "5-link..tmp",
        "5-link0123456789abcdef.tmp", "x-link.0123456789abcdef.tmp", "-link.0123456789abcdef.tmp",
        ".0123456789abcdef.tmp", "0123456789abcdef.tmp", ".next.tmp", "servers.json.tmp",
        "5-link.0123456789abcdef.tmp.x", "4294967296-link.tmp"})
    EXPECT_FALSE(is_generation_staging_name(name)) << name;
}

// Trailing '/' is ignored, ".." and "/" have no usable last component, and a non-UTF-8 byte gives
// nullopt.
TEST(GenerationLinkName, OfPathUsesTheLastComponent) {
  EXPECT_EQ(generation_of_path("/p/3-link"), 3u);
  EXPECT_EQ(generation_of_path("/p/3-link/"), 3u);
  EXPECT_EQ(generation_of_path("3-link"), 3u);
  EXPECT_EQ(generation_of_path("/p/3-link/manifest"), std::nullopt);
  EXPECT_EQ(generation_of_path("/p/3-link/.."), std::nullopt);
  EXPECT_EQ(generation_of_path("/"), std::nullopt);
  EXPECT_EQ(generation_of_path(""), std::nullopt);
  EXPECT_EQ(generation_of_path("/p/3\xff-link"), std::nullopt);
}

// A profile directory with entries of every kind the scans must tell apart.
class ProfileDir : public ::testing::Test {
 protected:
  path p() const { return dir_.path(); }
  void dir(const std::string& name) { ASSERT_EQ(::mkdir((p() / name).c_str(), 0755), 0); }
  void link(const std::string& name, const std::string& target) {
    ASSERT_EQ(::symlink(target.c_str(), (p() / name).c_str()), 0);
  }
  void file(const std::string& name) { test_support::write_file(p() / name, "x"); }

  TempDir dir_;
};

// Expected max is 15 from the dangling 15-link. The newest directory is 7-link: 12-link is a file,
// 15-link dangles, 0-link never counts, and 9-link.tmp and 10-LINK do not parse. 8-link then wins
// because it is a directory through its link to 2-link.
TEST_F(ProfileDir, NewestAmongGapsAndLeftovers) {
  dir("2-link");
  dir("7-link");
  dir("9-link.tmp");        // a generation being built
  file("12-link");          // a regular file is no generation
  link("15-link", "gone");  // dangling
  dir("0-link");
  dir("10-LINK");
  link("current", "7-link");
  link("next.1", "7-link");
  // The names alone decide the highest number: the dangling 15-link counts.
  EXPECT_EQ(*max_generation_number(p()), 15u);
  EXPECT_EQ(*next_generation_number(p()), 16u);
  // Only directories (through links) count for the newest generation, and 0 never does.
  EXPECT_EQ(*find_latest_generation(p()), p() / "7-link");
  link("8-link", "2-link");
  EXPECT_EQ(*find_latest_generation(p()), p() / "8-link");
}

// 0-link counts as the highest number, so the next is 1, but it is never returned as the newest
// generation.
TEST_F(ProfileDir, GenerationZeroCountsForNumberingOnly) {
  dir("0-link");
  EXPECT_EQ(*max_generation_number(p()), 0u);
  EXPECT_EQ(*next_generation_number(p()), 1u);
  EXPECT_EQ(*find_latest_generation(p()), std::nullopt);
}

// An empty profile and a missing one both report no generation, and numbering starts at 1.
TEST_F(ProfileDir, EmptyOrMissingProfileHasNoGeneration) {
  EXPECT_EQ(*max_generation_number(p()), std::nullopt);
  EXPECT_EQ(*next_generation_number(p()), 1u);
  EXPECT_EQ(*find_latest_generation(p()), std::nullopt);
  EXPECT_EQ(*max_generation_number(p() / "missing"), std::nullopt);
  EXPECT_EQ(*find_latest_generation(p() / "missing"), std::nullopt);
  EXPECT_EQ(*read_current_link(p() / "missing"), std::nullopt);
}

// A dangling link is enough to hold the top number, so the next number overflows.
TEST_F(ProfileDir, NumbersNeverWrap) {
  link("4294967295-link", "gone");
  auto next = next_generation_number(p());
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind(), ProfileBuildError::Kind::GenerationOverflow);
  EXPECT_EQ(next.error().path(), p().string());
}

// 7-link and 07-link share number 7. The expected winner is whichever the listing returns first
// among them, so the test holds for any directory order.
TEST_F(ProfileDir, SameNumberTwiceKeepsTheFirstInDirectoryOrder) {
  dir("7-link");
  dir("07-link");
  dir("3-link");
  std::string first;
  auto entries = platform::list_dir(p());
  for (const platform::DirEntry& e : *entries)
    if (first.empty() && e.name != "3-link") first = e.name;
  EXPECT_EQ(*find_latest_generation(p()), p() / first);
}

// A relative target is joined onto the profile without being examined, an absolute one is kept,
// and a regular file named `current` gives EINVAL.
TEST_F(ProfileDir, CurrentLink) {
  EXPECT_EQ(*read_current_link(p()), std::nullopt);
  link("current", "7-link");
  EXPECT_EQ(*read_current_link(p()), p() / "7-link");  // relative: joined, not examined
  ASSERT_EQ(::unlink((p() / "current").c_str()), 0);
  link("current", "/elsewhere/3-link");
  EXPECT_EQ(*read_current_link(p()), path("/elsewhere/3-link"));
  ASSERT_EQ(::unlink((p() / "current").c_str()), 0);
  file("current");
  auto r = read_current_link(p());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), EINVAL);
}

// Mode 0 makes the listing fail. The mode is restored before any ASSERT, because a failing ASSERT
// returns at once and TempDir could then not remove the directory.
TEST_F(ProfileDir, UnreadableProfileIsReadDirForTheScan) {
  ASSERT_EQ(::chmod(p().c_str(), 0), 0);
  std::optional<test_support::NoPermissionOverride> modes_bind(std::in_place);  // root reads all
  auto max = max_generation_number(p());
  auto latest = find_latest_generation(p());
  modes_bind.reset();
  ::chmod(p().c_str(), 0700);
  ASSERT_FALSE(max);
  EXPECT_EQ(max.error().kind(), ProfileBuildError::Kind::ReadDir);
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().code(), EACCES);
}

}  // namespace
}  // namespace tep_nix
