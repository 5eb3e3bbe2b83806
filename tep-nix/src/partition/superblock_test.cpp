#include "tep-nix/src/partition/superblock.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tep_nix {
namespace {

TEST(BackupSuperblocks, EveryPlaceOnTheDeviceLargestBlocksFirst) {
  using P = BackupSuperblock;
  const std::uint64_t MiB = 1 << 20;
  // 32 MiB: groups 1 and 3 of 1 KiB blocks; a 2 KiB group 1 would start right at the end.
  EXPECT_EQ(backup_superblocks(32 * MiB), (std::vector<P>{{8193, 1024, 1}, {24577, 1024, 3}}));
  EXPECT_EQ(backup_superblocks(400 * MiB), (std::vector<P>{{32768, 4096, 1},
                                                           {98304, 4096, 3},
                                                           {16384, 2048, 1},
                                                           {49152, 2048, 3},
                                                           {81920, 2048, 5},
                                                           {114688, 2048, 7},
                                                           {147456, 2048, 9},
                                                           {8193, 1024, 1},
                                                           {24577, 1024, 3},
                                                           {40961, 1024, 5},
                                                           {57345, 1024, 7},
                                                           {73729, 1024, 9},
                                                           {204801, 1024, 25},
                                                           {221185, 1024, 27},
                                                           {401409, 1024, 49}}));
  // The block must lie wholly on the device.
  EXPECT_EQ(backup_superblocks(8194 * 1024), (std::vector<P>{{8193, 1024, 1}}));
  EXPECT_EQ(backup_superblocks(8194 * 1024 - 1), std::vector<P>{});
  EXPECT_EQ(backup_superblocks(0), std::vector<P>{});
}

using Superblock = std::array<char, kSuperblockSize>;

void put(Superblock& sb, std::size_t offset, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) sb[offset + i] = static_cast<char>(value >> (8 * i));
}

// What mkfs.ext4 writes into group 1 of a 64 MiB file system of 1 KiB blocks (offsets as
// dumpe2fs shows the fields), mounted after it was last written.
Superblock group_1_copy() {
  Superblock sb{};
  put(sb, 4, 65536, 4);     // blocks count
  put(sb, 20, 1, 4);        // first data block
  put(sb, 24, 0, 4);        // log2(block size) - 10
  put(sb, 32, 8192, 4);     // blocks per group
  put(sb, 44, 2000, 4);     // mount time
  put(sb, 48, 1000, 4);     // write time
  put(sb, 56, 0xEF53, 2);   // magic
  put(sb, 90, 1, 2);        // group number
  put(sb, 0x60, 0x2c2, 4);  // incompatible features, 64bit among them
  for (int i = 0; i < 16; ++i) sb[0x68 + i] = static_cast<char>('a' + i);
  return sb;
}

constexpr BackupSuperblock kGroup1{8193, 1024, 1};
constexpr std::uint64_t k64MiB = 64 << 20;

TEST(JudgeSuperblockCopy, ACopyThatHoldsGivesItsFileSystemAndNewestTime) {
  auto copy = judge_superblock_copy(group_1_copy(), kGroup1, k64MiB);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->place, kGroup1);
  EXPECT_EQ(copy->time, 2000u);
  EXPECT_EQ(copy->uuid, "abcdefghijklmnop");
  auto written_last = group_1_copy();
  put(written_last, 48, 3000, 4);
  EXPECT_EQ(judge_superblock_copy(written_last, kGroup1, k64MiB)->time, 3000u);
}

TEST(JudgeSuperblockCopy, ACopyThatDoesNotBelongAtItsPlaceIsRejected) {
  struct Case {
    const char* what;
    std::function<void(Superblock&)> change;
    std::uint64_t device_size = k64MiB;
  };
  const Case cases[] = {
      {"no magic", [](Superblock& sb) { put(sb, 56, 0xEF52, 2); }},
      {"4 KiB blocks at a 1 KiB place", [](Superblock& sb) { put(sb, 24, 2, 4); }},
      {"a block size beyond any shift", [](Superblock& sb) { put(sb, 24, 40, 4); }},
      {"the copy of group 3", [](Superblock& sb) { put(sb, 90, 3, 2); }},
      {"groups of another size", [](Superblock& sb) { put(sb, 32, 4096, 4); }},
      {"a file system that starts at block 0", [](Superblock& sb) { put(sb, 20, 0, 4); }},
      {"larger than the device", [](Superblock&) {}, k64MiB - 1024},
      {"ends before its copy", [](Superblock& sb) { put(sb, 4, 8193, 4); }},
      {"a 64-bit block count past the device", [](Superblock& sb) { put(sb, 0x150, 1, 4); }},
  };
  for (const auto& c : cases) {
    auto sb = group_1_copy();
    c.change(sb);
    EXPECT_FALSE(judge_superblock_copy(sb, kGroup1, c.device_size)) << c.what;
  }
  // Without the 64bit feature the high half of the block count is not read.
  auto sb = group_1_copy();
  put(sb, 0x60, 0x242, 4);
  put(sb, 0x150, 1, 4);
  EXPECT_TRUE(judge_superblock_copy(sb, kGroup1, k64MiB));
  EXPECT_FALSE(judge_superblock_copy(std::span(sb).first(1023), kGroup1, k64MiB));
}

TEST(ChooseBackupSuperblock, NewestCopyThenMostCopiesThenFirstPlace) {
  const BackupSuperblock a{32768, 4096, 1}, b{98304, 4096, 3}, c{8193, 1024, 1}, d{24577, 1024, 3},
      e{40961, 1024, 5};
  using C = SuperblockCopy;
  auto choose = [](std::vector<C> copies) { return choose_backup_superblock(copies); };
  EXPECT_EQ(choose({}), std::nullopt);
  // Written later wins over a file system with more copies left.
  EXPECT_EQ(choose({{a, 200, "new"}, {c, 100, "old"}, {d, 100, "old"}, {e, 100, "old"}}), a);
  EXPECT_EQ(choose({{a, 100, "old"}, {b, 100, "old"}, {c, 200, "new"}}), c);
  // At the same time, the file system with more copies; the same identity with another block
  // size is another file system.
  EXPECT_EQ(choose({{a, 100, "x"}, {b, 100, "x"}, {c, 100, "y"}, {d, 100, "y"}, {e, 100, "y"}}), c);
  EXPECT_EQ(choose({{a, 100, "x"}, {c, 100, "x"}, {d, 100, "y"}, {e, 100, "y"}}), d);
  // All alike: the first place.
  EXPECT_EQ(choose({{c, 100, "x"}, {d, 100, "x"}}), c);
}

}  // namespace
}  // namespace tep_nix
