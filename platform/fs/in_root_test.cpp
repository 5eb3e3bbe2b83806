/*
 * Builds a small tree under a temporary directory, with a sibling "outside" that resolution must
 * never reach, and checks resolve_in_root against two tables: paths whose links must end below the
 * root, and paths whose walk must fail with a given errno.
 */
#include "platform/fs/in_root.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/fs/fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace platform {
namespace {

using test_support::TempDir;

// A tree laid out as Nix lays out its state, with links of every kind; "outside" is a sibling
// of the root that no resolution may reach.
class ResolveInRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(create_dir_all(top / "root/nix/var/nix/profiles/tep"));
    ASSERT_TRUE(create_dir_all(top / "root/nix/var/nix/gcroots"));
    ASSERT_TRUE(create_dir_all(top / "outside/secret"));
    ASSERT_TRUE(create_dir_all(top / "root/dir"));
    ASSERT_TRUE(create_dir_all(top / "root/outside"));  // empty: "secret" is only outside
    test_support::write_file(top / "root/file", "");
    link("/nix/var/nix/profiles", "nix/var/nix/gcroots/profiles");
    link("../profiles", "nix/var/nix/gcroots/rel");
    // Four ".." from root/dir climb past the root; the extra ones are dropped, so the link lands
    // on root/outside.
    link("../../../../outside", "dir/up");
    // Absolute, so the walk restarts at the root, where both ".." are dropped.
    link("/../../outside", "dir/abs-up");
    // An absolute host path: read below the root it names directories that do not exist there,
    // hence ENOENT for dir/host/secret.
    link(top.path().native() + "/outside", "dir/host");
    link("loop-b", "loop-a");
    link("loop-a", "loop-b");
    link("missing", "dangling");
    link("file", "to-file");
  }

  void link(const std::string& target, const std::string& at) {
    ASSERT_TRUE(make_symlink(target, top / "root" / at));
  }

  TempDir top;
};

TEST_F(ResolveInRoot, LinksStayInsideTheRoot) {
  struct Row {
    std::string path;
    std::string resolved;  // below the root
  };
  for (const Row& row : std::vector<Row>{
           {"nix/var/nix/gcroots/profiles/tep", "nix/var/nix/profiles/tep"},
           {"nix/var/nix/gcroots/rel/tep", "nix/var/nix/profiles/tep"},
           {"/nix//./var/nix/gcroots/profiles/", "nix/var/nix/profiles"},
           {"dir/up", "outside"},
           {"dir/abs-up", "outside"},
           {"../../dir/../file", "file"},
           {"to-file", "file"},
       }) {
    // The third row expects repeated slashes, "." and a trailing slash to leave the result
    // unchanged, and the sixth expects the leading ".." to stay at the root.
    auto got = resolve_in_root(top / "root", row.path);
    ASSERT_TRUE(got) << row.path << ": " << got.error().message();
    EXPECT_EQ(*got, top / "root" / row.resolved) << row.path;
  }
}

TEST_F(ResolveInRoot, FailsAsTheWalkMeetsAProblem) {
  struct Row {
    std::string path;
    int code;
  };
  // file/x fails on file, a non-directory with more to follow; to-file/x fails the same way once
  // its link is followed.
  for (const Row& row : std::vector<Row>{
           {"dir/up/secret", ENOENT},  // the root's own "outside" does not exist
           {"dir/host/secret", ENOENT},
           {"dangling", ENOENT},
           {"loop-a", ELOOP},
           {"file/x", ENOTDIR},
           {"to-file/x", ENOTDIR},
       }) {
    auto got = resolve_in_root(top / "root", row.path);
    ASSERT_FALSE(got) << row.path << " resolved to " << got->native();
    EXPECT_EQ(got.error().code(), row.code) << row.path;
  }
}

}  // namespace
}  // namespace platform
