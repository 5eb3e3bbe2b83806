#include "tep-nix/src/partition/mount_table.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tep_nix {
namespace {

TEST(UnescapeMountField, OctalTriplesBecomeBytesAndEverythingElseStays) {
  struct Case {
    std::string field, expected;
  };
  const Case cases[] = {
      {"/mnt/my\\040data", "/mnt/my data"},
      {"a\\011b\\012c", "a\tb\nc"},
      {"back\\134slash", "back\\slash"},
      {"\\101\\102", "AB"},
      {"trailing\\", "trailing\\"},
      {"short\\04", "short\\04"},
      {"nine\\089", "nine\\089"},
      {"eight\\800", "eight\\800"},
      {"\\\\040", "\\ "},
      // 0o777 is 511: the byte is taken modulo 256 (0xff), not valid UTF-8 on its own.
      {"x\\777", "x\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape_mount_field(c.field), c.expected) << c.field;
}

TEST(MountTable, FieldsAreSplitAtAnyRunOfBlanks) {
  EXPECT_EQ(mount_field("  /dev/sda1\t /mnt  ext4 rw 0 0", 0), "/dev/sda1");
  EXPECT_EQ(mount_field("  /dev/sda1\t /mnt  ext4 rw 0 0", 1), "/mnt");
  EXPECT_EQ(mount_field("/dev/sda1 /mnt", 2), std::nullopt);
  EXPECT_EQ(mount_field("   ", 0), std::nullopt);
}

// The kernel escapes only blank, tab, line feed and backslash in a field: a carriage return,
// form feed or vertical tab in a mount point is written as it is and belongs to the field.
TEST(MountTable, OtherControlCharactersStayInTheField) {
  const std::string line = "/dev/sda1 /mnt/a\rb\fc\vd\\040e ext4 rw 0 0";
  EXPECT_EQ(mount_field(line, 1), "/mnt/a\rb\fc\vd\\040e");
  EXPECT_EQ(mount_field(line, 2), "ext4");
  EXPECT_TRUE(mount_point_listed("tmpfs /run tmpfs rw 0 0\n" + line, "/mnt/a\rb\fc\vd e"));
}

TEST(MountTable, MountPointListedComparesUnescapedTextExactly) {
  const std::string mounts =
      "/dev/sdb1 /mnt/my\\040data ext4 rw 0 0\n"
      "short\n"
      "/mnt/source /elsewhere none rw,bind 0 0\n"
      "tmpfs /run tmpfs rw 0 0";  // last line without a line end
  EXPECT_TRUE(mount_point_listed(mounts, "/mnt/my data"));
  EXPECT_TRUE(mount_point_listed(mounts, "/run"));
  EXPECT_FALSE(mount_point_listed(mounts, "/mnt/my data/"));
  EXPECT_FALSE(mount_point_listed(mounts, "/mnt/source"));  // a source, not a mount point
  EXPECT_FALSE(mount_point_listed(mounts, "short"));
}

TEST(DeviceNumbers, LinuxSplitUsesTheHighBitsToo) {
  EXPECT_EQ(split_device_number(0x0801), (DeviceNumber{8, 1}));    // sda1
  EXPECT_EQ(split_device_number(0xb304), (DeviceNumber{179, 4}));  // mmcblk0p4
  // Minor 0x12345: low 8 bits in 0-7, the rest in 20-43; major 0x1234: low 12 bits in 8-19,
  // the rest in 44-63.
  std::uint64_t dev = 0x45 | (0x234ull << 8) | (0x123ull << 20) | (0x1ull << 44);
  EXPECT_EQ(split_device_number(dev), (DeviceNumber{0x1234, 0x12345}));
}

TEST(DeviceNumbers, MountinfoFieldParsing) {
  struct Case {
    std::string field;
    std::optional<DeviceNumber> expected;
  };
  const Case cases[] = {
      {"8:1", DeviceNumber{8, 1}},
      {"+179:+4", DeviceNumber{179, 4}},
      {"0:4294967295", DeviceNumber{0, 4294967295u}},
      {"0:4294967296", std::nullopt},
      {"8:1:2", std::nullopt},
      {"8", std::nullopt},
      {":1", std::nullopt},
      {"8:", std::nullopt},
      {"-8:1", std::nullopt},
      {"++8:1", std::nullopt},
      {"8 :1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_device_field(c.field), c.expected) << c.field;
}

}  // namespace
}  // namespace tep_nix
