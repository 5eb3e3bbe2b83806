// The store's check record: where it lives, what leaves and removes it, and where the boot's
// note of a file-system repair puts it.
#include "tep-nix/src/store/check/check_record.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace tep_nix {
namespace {

namespace fs = std::filesystem;

TEST(CheckRecord, LeftOnceRemovedOnceAndNamedUnderTheNixState) {
  test_support::TempDir dir;
  const fs::path nix = dir / "nix";
  EXPECT_EQ(check_record_path(nix), nix / "var/nix/tep-check-store");
  EXPECT_EQ(nix_dir_of("/nix/store/abc-hello-1.0"), fs::path("/nix"));
  ASSERT_TRUE(check_record_present(nix));
  EXPECT_FALSE(*check_record_present(nix));

  ASSERT_TRUE(leave_check_record(nix, "first"));
  ASSERT_TRUE(leave_check_record(nix, "second"));  // the first reason stays
  EXPECT_EQ(test_support::read_file(nix / "var/nix/tep-check-store"), "first\n");
  EXPECT_EQ(*check_record_present(nix), true);
  EXPECT_EQ(std::vector<std::string>{"tep-check-store"},
            test_support::entries_with_tags_masked(nix / "var/nix"));

  ASSERT_TRUE(remove_check_record(nix));
  EXPECT_FALSE(*check_record_present(nix));
  EXPECT_TRUE(remove_check_record(nix));  // nothing to remove
}

TEST(CheckRecord, AnUnwritableStateDirectoryIsAnErrorNamingTheRecord) {
  test_support::TempDir dir;
  fs::create_directories(dir / "nix/var");
  test_support::write_file(dir / "nix/var/nix", "not a directory");
  auto left = leave_check_record(dir / "nix", "repair");
  ASSERT_FALSE(left);
  std::string record = (dir / "nix/var/nix/tep-check-store").string();
  EXPECT_EQ(left.error()->message(), "failed to record that the store must be checked in '" +
                                         record + "': File exists (os error 17)");
}

// The boot's repair reaches the store as the next build will see it: links absolute in the
// store land inside the data directory, and a partition that holds no store gets nothing.
TEST(CheckRecord, ABootRepairIsNotedInThePartitionsStoreOnly) {
  test_support::TempDir data;
  ASSERT_TRUE(note_file_system_repair(data.path()));
  EXPECT_FALSE(fs::exists(data / "nix"));

  fs::create_directories(data / "nix/state/nix");
  fs::create_symlink("/nix/state", data / "nix/var");
  ASSERT_TRUE(note_file_system_repair(data.path()));
  EXPECT_EQ(test_support::read_file(data / "nix/state/nix/tep-check-store"),
            "e2fsck repaired the file system at boot\n");
}

}  // namespace
}  // namespace tep_nix
