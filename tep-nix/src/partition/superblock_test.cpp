#include "tep-nix/src/partition/superblock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tep_nix {
namespace {

TEST(BackupSuperblocks, EveryPlaceOnTheDeviceLargestBlocksThenSmallestClustersFirst) {
  using P = BackupSuperblock;
  const std::uint64_t MiB = 1 << 20;
  // 32 MiB: groups 1 to 3 of 1 KiB blocks (the last two as sparse_super2 may keep its second
  // copy there), then group 1 of 2 KiB clusters; a 2 KiB group 1 would start right at the end.
  EXPECT_EQ(
      backup_superblocks(32 * MiB),
      (std::vector<P>{{8193, 1024, 1}, {16385, 1024, 2}, {24577, 1024, 3}, {16384, 1024, 1}}));
  // The block must lie wholly on the device.
  EXPECT_EQ(backup_superblocks(8194 * 1024), (std::vector<P>{{8193, 1024, 1}}));
  EXPECT_EQ(backup_superblocks(8194 * 1024 - 1), std::vector<P>{});
  EXPECT_EQ(backup_superblocks(0), std::vector<P>{});

  auto has = [](std::uint64_t size, P place) {
    return std::ranges::count(backup_superblocks(size), place) == 1;
  };
  struct Case {
    const char* what;
    std::uint64_t size;
    P place;
  } const cases[] = {
      {"4 KiB blocks, group 3", 400 * MiB, {98304, 4096, 3}},
      {"2 KiB blocks, group 9", 400 * MiB, {147456, 2048, 9}},
      {"1 KiB blocks, group 49", 400 * MiB, {401409, 1024, 49}},
      {"sparse_super2: the last group of 1 KiB blocks", 128 * MiB, {122881, 1024, 15}},
      {"sparse_super2: the last group of 4 KiB blocks", 400 * MiB, {98304, 4096, 3}},
      {"sparse_super2: a last group too small left out", 400 * MiB, {180224, 2048, 11}},
      {"bigalloc: 16 KiB clusters of 4 KiB blocks", 1024 * MiB, {131072, 4096, 1}},
      {"bigalloc: 2 KiB clusters of 1 KiB blocks, group 3", 64 * MiB, {49152, 1024, 3}},
  };
  for (const auto& c : cases) EXPECT_TRUE(has(c.size, c.place)) << c.what;
  auto places = backup_superblocks(400 * MiB);
  for (const auto& p : places) {
    EXPECT_LE((p.block + 1) * p.block_size, 400 * MiB);
    EXPECT_EQ(std::ranges::count(places, p), 1);
  }
  // A 4 KiB file system keeps no copy where only a 1 KiB one would.
  EXPECT_FALSE(has(400 * MiB, {8193, 4096, 1}));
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
  put(sb, 40, 2048, 4);     // inodes per group
  put(sb, 76, 1, 4);        // revision
  put(sb, 88, 256, 2);      // inode size
  put(sb, 90, 1, 2);        // group number
  put(sb, 0x60, 0x2c2, 4);  // incompatible features, 64bit and flex_bg among them
  put(sb, 0xFE, 64, 2);     // descriptor size
  for (int i = 0; i < 16; ++i) sb[0x68 + i] = static_cast<char>('a' + i);
  return sb;
}

constexpr BackupSuperblock kGroup1{8193, 1024, 1};
constexpr std::uint64_t k64MiB = 64 << 20;

TEST(JudgeSuperblockCopy, ACopyThatHoldsGivesItsFileSystem) {
  auto copy = judge_superblock_copy(group_1_copy(), kGroup1, k64MiB);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->place, kGroup1);
  EXPECT_EQ(copy->fs.blocks, 65536u);
  EXPECT_EQ(copy->fs.groups(), 8u);
  // 8 groups of 64-byte descriptors fill half a block; 2048 inodes of 256 bytes a group.
  EXPECT_EQ(copy->fs.descriptor_blocks, 1u);
  EXPECT_EQ(copy->fs.inode_table_blocks, 512u);
  EXPECT_EQ(std::string(copy->fs.uuid.begin(), copy->fs.uuid.end()), "abcdefghijklmnop");
  // Old tools and BusyBox's mke2fs write group number 0 into every copy.
  auto numbered_0 = group_1_copy();
  put(numbered_0, 90, 0, 2);
  EXPECT_TRUE(judge_superblock_copy(numbered_0, kGroup1, k64MiB));
  // The primary superblock is the copy of group 0.
  EXPECT_EQ(judge_primary_superblock(numbered_0, k64MiB)->place, (BackupSuperblock{1, 1024, 0}));
  EXPECT_FALSE(judge_superblock_copy(numbered_0, {1, 1024, 0}, k64MiB));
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
      {"no blocks per group", [](Superblock& sb) { put(sb, 32, 0, 4); }},
      {"descriptors of 48 bytes", [](Superblock& sb) { put(sb, 0xFE, 48, 2); }},
      {"metadata_csum with a checksum that fails", [](Superblock& sb) { put(sb, 0x64, 0x400, 4); }},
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

// A file system of 1 KiB blocks and 16 groups of 8192, without flex_bg: each group's bitmaps
// and inode table (64 blocks) lie in the group itself.
FileSystemShape ext2_shape() {
  FileSystemShape fs;
  fs.block_size = 1024;
  fs.blocks = 131072;
  fs.first_data_block = 1;
  fs.blocks_per_group = 8192;
  fs.inode_table_blocks = 64;
  fs.descriptor_size = 32;
  fs.descriptor_blocks = 1;
  return fs;
}

using Block = std::array<char, 1024>;

// A descriptor block where group g keeps its bitmaps at its 3rd and 4th blocks and its inode
// table from the 5th on (or `skip` blocks further on).
Block ext2_descriptors(std::uint64_t skip = 0) {
  Block b{};
  for (std::uint64_t g = 0; g < 16; ++g) {
    auto start = 1 + g * 8192 + skip;
    for (auto [field, value] : {std::pair{0u, start + 2}, {4u, start + 3}, {8u, start + 4}}) {
      for (std::size_t i = 0; i < 4; ++i)
        b[g * 32 + field + i] = static_cast<char>(value >> (8 * i));
    }
  }
  return b;
}

void put_block(Block& b, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) b[offset + i] = static_cast<char>(value >> (8 * i));
}

TEST(Descriptors, FitTheirFileSystemAndAgreeWithThePrimaryOnes) {
  auto fs = ext2_shape();
  EXPECT_TRUE(descriptors_fit(fs, ext2_descriptors(), 0));
  struct Case {
    const char* what;
    std::function<void(Block&)> change;
    bool flex_bg_fits;
  } const cases[] = {
      {"zeroed", [](Block& b) { b.fill(0); }, false},
      {"garbled", [](Block& b) { b.fill('\xa5'); }, false},
      {"group 2's block bitmap among group 1's free blocks",
       [](Block& b) { put_block(b, 64, 8300); }, true},
      {"group 3's inode bitmap before the first block", [](Block& b) { put_block(b, 100, 0); },
       false},
      {"the last inode table running past the end",
       [](Block& b) { put_block(b, 15 * 32 + 8, 131072 - 10); }, false},
      {"the last inode table ending at the end",
       [](Block& b) { put_block(b, 15 * 32 + 8, 131072 - 64); }, true},
  };
  for (const auto& c : cases) {
    auto b = ext2_descriptors();
    c.change(b);
    bool ends_well = std::string_view(c.what).ends_with("ending at the end");
    EXPECT_EQ(descriptors_fit(fs, b, 0), ends_well) << c.what;
    auto flex = fs;
    flex.flex_bg = true;
    EXPECT_EQ(descriptors_fit(flex, b, 0), c.flex_bg_fits) << c.what << ", flex_bg";
  }
  // Only real groups are read: garbage after the 16th descriptor, or a block of later groups.
  auto b = ext2_descriptors();
  std::fill(b.begin() + 16 * 32, b.end(), '\xa5');
  EXPECT_TRUE(descriptors_fit(fs, b, 0));
  EXPECT_TRUE(descriptors_fit(fs, Block{}, 16));
  EXPECT_FALSE(descriptors_fit(fs, Block{}, 15));

  auto primary = ext2_descriptors();
  EXPECT_TRUE(descriptors_agree(fs, ext2_descriptors(), primary, 0));
  put_block(primary, 7 * 32 + 8, 1 + 7 * 8192 + 5);  // another inode table for group 7
  EXPECT_FALSE(descriptors_agree(fs, ext2_descriptors(), primary, 0));
  EXPECT_FALSE(descriptors_agree(fs, ext2_descriptors(), Block{}, 0));
  // The free counts and flags change after mkfs, and the primary is kept up to date.
  primary = ext2_descriptors();
  primary[12] = 7;
  EXPECT_TRUE(descriptors_agree(fs, ext2_descriptors(), primary, 0));
}

// The same file system as each layout of its copies: where the superblocks, descriptors and
// their reserve lie, which no descriptor may point into.
TEST(Descriptors, FitOnlyClearOfTheCopiesTheDescriptorBlocksAndEachOther) {
  auto with = [](std::function<void(FileSystemShape&)> change) {
    auto fs = ext2_shape();
    fs.flex_bg = true;
    fs.reserved_descriptor_blocks = 2;
    change(fs);
    return fs;
  };
  auto same = [](FileSystemShape&) {};
  auto every = [](FileSystemShape& fs) { fs.copies = FileSystemShape::Copies::Every; };
  auto listed = [](FileSystemShape& fs) {
    fs.copies = FileSystemShape::Copies::Listed;
    fs.copy_groups = {1, 15};
  };
  // Group 2's block bitmap moved, or all its places (its table of 64 blocks last).
  using Places = std::vector<std::uint32_t>;
  struct Case {
    const char* what;
    std::function<void(FileSystemShape&)> layout;
    Places group_2;
    bool fits;
  } const cases[] = {
      {"on group 1's copy", same, {8193}, false},
      {"on group 1's descriptor block", same, {8194}, false},
      {"on group 1's reserve", same, {8196}, false},
      {"right after group 1's inode table", same, {8199 + 64}, true},
      {"on the start of group 2, which keeps no copy", same, {16385}, true},
      {"a table across the start of group 2, which keeps no copy",
       same,
       {8300, 8301, 16385 - 8},
       true},
      {"on the start of group 2, where every group keeps one", every, {16385}, false},
      {"a table across the start of group 3, which keeps a copy",
       same,
       {8300, 8301, 24577 - 8},
       false},
      {"on group 3's copy", same, {24577}, false},
      {"sparse_super2: on group 3's start, which keeps none", listed, {24577}, true},
      {"sparse_super2: on the last group's copy", listed, {1 + 15 * 8192}, false},
      {"on the boot block before the first data block", same, {0}, false},
      {"on group 1's inode table, which fails too", same, {8199 + 10}, false},
  };
  for (const auto& c : cases) {
    auto fs = with(c.layout);
    // Each group's bitmaps and table after its copy, descriptor block and reserve.
    auto b = ext2_descriptors(2);
    EXPECT_TRUE(descriptors_fit(fs, b, 0)) << c.what;
    for (std::size_t i = 0; i < c.group_2.size(); ++i) put_block(b, 64 + 4 * i, c.group_2[i]);
    EXPECT_EQ(descriptors_fit(fs, b, 0), c.fits) << c.what;
    // Two descriptors that overlap each other both fail, the others fit.
    auto overlaps = std::string_view(c.what).ends_with("fails too");
    EXPECT_EQ(descriptors_fitting(fs, b, 0), c.fits ? 16u : overlaps ? 14u : 15u) << c.what;
  }
  // 4 KiB blocks start at block 0: a zeroed descriptor points every place at the superblock.
  FileSystemShape fs;
  fs.block_size = 4096;
  fs.blocks = 4 * 32768;
  fs.blocks_per_group = 32768;
  fs.inode_table_blocks = 512;
  fs.descriptor_size = 32;
  fs.descriptor_blocks = 1;
  fs.reserved_descriptor_blocks = 31;
  fs.flex_bg = true;
  std::array<char, 4096> block{};
  EXPECT_EQ(descriptors_fitting(fs, block, 0), 0u);
  for (std::uint32_t g = 0; g < 4; ++g) {
    for (auto [field, value] : {std::pair{0u, 33 + g}, {4u, 49 + g}, {8u, 65 + 512 * g}}) {
      for (std::size_t i = 0; i < 4; ++i)
        block[g * 32 + field + i] = static_cast<char>(value >> (8 * i));
    }
  }
  EXPECT_TRUE(descriptors_fit(fs, block, 0));
  block[3 * 32 + 8] = 0;  // group 3's table lands on group 2's: both fail
  EXPECT_EQ(descriptors_fitting(fs, block, 0), 2u);
}

TEST(GroupMetadata, WhereEachLayoutKeepsItsCopiesAndDescriptors) {
  auto fs = ext2_shape();
  fs.reserved_descriptor_blocks = 256;
  using Run = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(fs.group_metadata(0), (Run{0, 259}));
  EXPECT_EQ(fs.group_metadata(1), (Run{8193, 8451}));
  EXPECT_EQ(fs.group_metadata(2), (Run{16385, 16385}));
  EXPECT_EQ(fs.group_metadata(9), (Run{73729, 73987}));
  // meta_bg from the first descriptor block on: one block in the first, second and last group
  // of each run of 32, after the copy where the group has one; no reserve.
  auto meta = fs;
  meta.blocks = 64 * 8192 + 1;
  meta.meta_bg = true;
  meta.first_meta_bg = 0;
  meta.descriptor_blocks = 0;
  EXPECT_EQ(meta.group_metadata(0), (Run{0, 3}));
  EXPECT_EQ(meta.group_metadata(1), (Run{8193, 8195}));
  EXPECT_EQ(meta.group_metadata(2), (Run{16385, 16385}));
  EXPECT_EQ(meta.group_metadata(31), (Run{1 + 31 * 8192, 2 + 31 * 8192}));
  EXPECT_EQ(meta.group_metadata(33), (Run{1 + 33 * 8192, 2 + 33 * 8192}));
  EXPECT_EQ(meta.group_metadata(27), (Run{1 + 27 * 8192, 2 + 27 * 8192}));
  // 1 KiB blocks with clusters start at block 0, the superblock still at block 1.
  auto clusters = fs;
  clusters.first_data_block = 0;
  EXPECT_EQ(clusters.group_metadata(0), (Run{0, 259}));
  EXPECT_EQ(clusters.group_metadata(1), (Run{8192, 8450}));
}

TEST(ListedCopies, ASparseSuper2FileSystemKeepsItsCopiesWithinItsOwnSize) {
  // 200 MiB of 1 KiB blocks on a larger partition: the second copy is in group 24, the file
  // system's last, and read from the copy that holds in group 1.
  auto sb = group_1_copy();
  put(sb, 4, 200 * 1024, 4);
  put(sb, 0x5C, 0x200, 4);  // sparse_super2
  put(sb, 0x24C, 1, 4);
  put(sb, 0x250, 24, 4);
  auto copy = judge_superblock_copy(sb, kGroup1, 256 << 20);
  ASSERT_TRUE(copy);
  EXPECT_EQ(listed_copies(copy->fs),
            (std::vector<BackupSuperblock>{{8193, 1024, 1}, {196609, 1024, 24}}));
  EXPECT_TRUE(copy->fs.has_copy(24));
  EXPECT_FALSE(copy->fs.has_copy(3));
  // A group past the file system's end, or none, is no place.
  put(sb, 0x250, 25, 4);
  EXPECT_EQ(listed_copies(judge_superblock_copy(sb, kGroup1, 256 << 20)->fs),
            (std::vector<BackupSuperblock>{{8193, 1024, 1}}));
  put(sb, 0x5C, 0, 4);
  EXPECT_EQ(listed_copies(judge_superblock_copy(sb, kGroup1, 256 << 20)->fs),
            std::vector<BackupSuperblock>{});
  // An inode table longer than a group is no file system mke2fs makes.
  put(sb, 40, 8192 * 4 + 4, 4);
  EXPECT_FALSE(judge_superblock_copy(sb, kGroup1, 256 << 20));
}

// A later mkfs of another block size leaves its first descriptor where the older file system
// keeps none: in its reserve, or in the rest of its superblock's block.
TEST(ForeignDescriptors, ALaterFileSystemOfAnotherBlockSizeShowsWhereTheOlderKeepsNone) {
  using P = ForeignDescriptorPlace;
  auto places = [](unsigned block_size, std::uint64_t reserve) {
    FileSystemShape fs;
    fs.block_size = block_size;
    fs.first_data_block = block_size == 1024;
    fs.blocks = 16 * 8 * block_size;
    fs.blocks_per_group = 8 * block_size;
    fs.descriptor_size = 64;
    fs.descriptor_blocks = 1;
    fs.reserved_descriptor_blocks = reserve;
    std::vector<std::pair<std::uint64_t, unsigned>> out;
    for (auto p : foreign_descriptor_places(fs)) out.emplace_back(p.offset, p.block_size);
    return out;
  };
  using V = std::vector<std::pair<std::uint64_t, unsigned>>;
  // 1 KiB blocks: 2048 is its own descriptor block, 4096 its reserve (or past its metadata).
  EXPECT_EQ(places(1024, 256), (V{{4096, 4096}}));
  EXPECT_EQ(places(1024, 1), V{});
  EXPECT_EQ(places(2048, 127), (V{{4096, 4096}}));
  // 4 KiB blocks: the rest of block 0 after the superblock.
  EXPECT_EQ(places(4096, 0), (V{{2048, 1024}, {2048, 2048}}));
  // meta_bg: group 0's descriptor block follows its superblock whatever the first meta_bg.
  FileSystemShape meta;
  meta.block_size = 1024;
  meta.first_data_block = 1;
  meta.blocks = 64 * 8192;
  meta.blocks_per_group = 8192;
  meta.descriptor_size = 64;
  meta.meta_bg = true;
  EXPECT_EQ(foreign_descriptor_places(meta).size(), 0u);

  const std::uint64_t device = 128 << 20;
  auto desc = [](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    std::array<char, 16> d{};
    for (auto [at, v] : {std::pair{0, a}, {4, b}, {8, c}}) {
      for (int i = 0; i < 4; ++i) d[at + i] = static_cast<char>(v >> (8 * i));
    }
    return d;
  };
  struct Case {
    const char* what;
    std::array<char, 16> bytes;
    P place;
    bool holds;
  } const cases[] = {
      {"a 4 KiB file system's, flex_bg", desc(17, 33, 49), {4096, 4096}, true},
      {"a 4 KiB file system's, bitmaps and table in a row", desc(18, 19, 20), {4096, 4096}, true},
      {"a 1 KiB file system's", desc(259, 275, 291), {2048, 1024}, true},
      {"zeros", desc(0, 0, 0), {4096, 4096}, false},
      {"garbage", desc(0xa5a5a5a5, 0xa5a5a5a5, 0xa5a5a5a5), {4096, 4096}, false},
      {"a 1 KiB reserve's list of its copies", desc(8196, 24580, 40964), {4096, 4096}, false},
      {"a 2 KiB reserve's list of its copies", desc(16386, 49154, 81922), {4096, 4096}, false},
      {"on the descriptor block itself", desc(1, 2, 3), {4096, 4096}, false},
      {"out of order", desc(33, 17, 49), {4096, 4096}, false},
      {"a table past the first group", desc(17, 33, 32768), {4096, 4096}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(holds_first_descriptor(c.bytes, c.place, device), c.holds) << c.what;
  EXPECT_FALSE(holds_first_descriptor(desc(17, 33, 49), {4096, 4096}, 48 * 4096))
      << "past the device";
}

TEST(ChooseBackupSuperblock, TheMostWholeFileSystemElseRivalsElseTheMostCopies) {
  const BackupSuperblock a{32768, 4096, 1}, b{98304, 4096, 3}, c{8193, 1024, 1}, d{24577, 1024, 3},
      e{40961, 1024, 5};
  auto F = [](BackupSuperblock first, std::size_t copies, std::optional<BackupSuperblock> whole,
              bool agrees = false, std::optional<BackupSuperblock> best = std::nullopt,
              std::uint64_t fitting = 0, std::uint64_t groups = 16) {
    FoundFileSystem f;
    f.first_copy = first;
    f.copies = copies;
    f.whole_copy = whole;
    f.primary_agrees = agrees;
    f.best_copy = best;
    f.best_fitting = fitting;
    f.shape.blocks = groups * 8192;
    f.shape.blocks_per_group = 8192;
    return f;
  };
  struct Case {
    const char* what;
    std::vector<FoundFileSystem> found;
    std::optional<BackupSuperblock> repair_from;
    std::vector<BackupSuperblock> rivals;
  } const cases[] = {
      {"nothing found", {}, std::nullopt, {}},
      {"the one whose primary descriptors agree, whatever the other's copies",
       {F(a, 2, a, true), F(c, 3, c, false)},
       a,
       {}},
      {"the same the other way round", {F(a, 2, a, false), F(c, 3, c, true)}, c, {}},
      {"a whole copy after a garbled one", {F(c, 3, d, false)}, d, {}},
      {"whole beats damaged with more copies",
       {F(a, 2, std::nullopt, false), F(c, 1, e, false)},
       e,
       {}},
      {"two whole, neither agrees", {F(a, 2, b, false), F(c, 3, d, false)}, std::nullopt, {b, d}},
      {"two whole, both agree", {F(a, 2, a, true), F(c, 3, c, true)}, std::nullopt, {a, c}},
      {"all damaged: the most copies", {F(a, 2, std::nullopt), F(c, 3, std::nullopt)}, c, {}},
      {"all damaged, as many copies: the first",
       {F(a, 2, std::nullopt), F(c, 2, std::nullopt)},
       a,
       {}},
      {"all damaged: the copy that most descriptors fit, not the first",
       {F(c, 5, std::nullopt, false, e, 15)},
       e,
       {}},
      {"all damaged: the larger share of its file system beats more copies",
       {F(c, 5, std::nullopt, false, d, 8), F(a, 2, std::nullopt, false, b, 1, 1)},
       b,
       {}},
      {"all damaged, equal shares: the most copies",
       {F(a, 2, std::nullopt, false, b, 1, 2), F(c, 3, std::nullopt, false, d, 8)},
       d,
       {}},
  };
  for (const auto& k : cases) {
    auto choice = choose_backup_superblock(k.found);
    EXPECT_EQ(choice.repair_from, k.repair_from) << k.what;
    EXPECT_EQ(choice.rivals, k.rivals) << k.what;
  }
}

}  // namespace
}  // namespace tep_nix
