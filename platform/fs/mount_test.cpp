#include "platform/fs/mount.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include "platform/fs/fs.hpp"

namespace platform {
namespace {

// A namespace's table: the root file system, a bind of one of its directories at /t/b, a
// tmpfs at /t/s with a second tmpfs stacked on it, a mount at /m/inner hidden by a later mount
// on /m, and a mount point and a source with a blank in their names, and a mount whose line
// ends before its source.
constexpr std::string_view kTable =
    "20 1 8:1 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "31 20 8:1 /t/s/rootfs/etc /t/b rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "32 20 0:40 / /t/s rw - tmpfs tmpfs rw\n"
    "33 32 0:41 / /t/s rw - tmpfs tmpfs rw\n"
    "34 20 0:42 / /m/inner rw - tmpfs tmpfs rw\n"
    "35 20 0:43 /sub /m rw - tmpfs tmpfs rw\n"
    "not a mount line\n"
    "36 20 0:44 / /with\\040blank rw - tmpfs my\\040tmp rw\n"
    "37 20 0:45 / /no/source rw\n";

TEST(MountTable, ReadsTheFieldsOfEachMount) {
  auto table = parse_mount_table(kTable);
  ASSERT_EQ(table.size(), 8u);
  EXPECT_EQ(table[1].id, 31u);
  EXPECT_EQ(table[1].parent, 20u);
  EXPECT_EQ(table[1].dev, makedev(8, 1));
  EXPECT_EQ(table[1].root, "/t/s/rootfs/etc");
  EXPECT_EQ(table[1].mount_point, "/t/b");
  EXPECT_EQ(table[1].source, "/dev/vda");
  EXPECT_EQ(table[6].mount_point, "/with blank");
  EXPECT_EQ(table[6].source, "my tmp");
  EXPECT_EQ(table[7].source, "");
}

TEST(MountHolding, FollowsTheMountsAsALookupCrossesThem) {
  auto table = parse_mount_table(kTable);
  struct Row {
    const char* path;
    std::uint64_t id;
  };
  for (const Row& row : std::vector<Row>{{"/", 20},
                                         {"/etc/passwd", 20},
                                         {"/t/b", 31},
                                         {"/t/b/x/y", 31},
                                         {"/t/bb", 20},
                                         {"/t/s/rootfs", 33},  // the stacked mount on top
                                         {"/m/inner/x", 35},   // the later mount hides 34
                                         {"/with blank/x", 36}}) {
    auto m = mount_holding(table, row.path);
    ASSERT_TRUE(m) << row.path;
    EXPECT_EQ(m->id, row.id) << row.path;
  }
  EXPECT_FALSE(mount_holding(parse_mount_table("31 20 8:1 /x /t/b rw - ext4 /dev/vda rw\n"),
                             "/etc"));
}

TEST(MountHolding, FindsTheMountOfThisProcess) {
  auto table = read_mount_table();
  ASSERT_TRUE(table);
  auto proc = mount_holding(*table, "/proc/self/fd");
  auto st = stat_path("/proc");
  ASSERT_TRUE(proc && st);
  EXPECT_EQ(proc->mount_point, "/proc");
  EXPECT_EQ(proc->dev, st->st_dev);
  auto of = mount_of(*table, "/proc");
  ASSERT_TRUE(of);
  EXPECT_EQ(of->mount_point, "/proc");
  EXPECT_FALSE(mount_of(*table, "/no/such/path"));
}

}  // namespace
}  // namespace platform
