/*
 * Reads ext2/3/4 superblocks and group descriptors as little-endian fields and checks them against
 * the layout they claim. `judge` is the one check behind both the primary and backup entry points,
 * and it fills a FileSystemShape. The descriptor checks then use that shape, through
 * group_metadata and has_copy, to find where each group's superblock copy and descriptor blocks
 * lie. backup_superblocks lists candidate places from the device size alone, and listed_copies
 * adds sparse_super2 places once a shape is known. The CRC tables are built during constant
 * evaluation, and choose_backup_superblock ranks the FoundFileSystem records gathered from these
 * checks.
 */
#include "tep-nix/src/partition/superblock.hpp"

#include <algorithm>

namespace tep_nix {

namespace {

constexpr std::uint16_t kMagicValue = 0xEF53;
// Byte offsets of the superblock fields read.
constexpr std::size_t kBlocksCountLo = 4, kFirstDataBlock = 20, kLogBlockSize = 24,
                      kBlocksPerGroup = 32, kInodesPerGroup = 40, kMagic = 56, kRevLevel = 76,
                      kInodeSize = 88, kBlockGroupNr = 90, kCompat = 0x5C, kIncompat = 0x60,
                      kRoCompat = 0x64, kUuid = 0x68, kReservedGdtBlocks = 0xCE, kDescSize = 0xFE,
                      kFirstMetaBg = 0x104, kBlocksCountHi = 0x150, kBackupGroups = 0x24C,
                      kChecksumSeed = 0x270, kChecksum = 0x3FC;
constexpr std::uint32_t kCompatSparseSuper2 = 0x200;
constexpr std::uint32_t kIncompatMetaBg = 0x10, kIncompat64Bit = 0x80, kIncompatFlexBg = 0x200,
                        kIncompatCsumSeed = 0x2000;
constexpr std::uint32_t kRoCompatSparseSuper = 0x1, kRoCompatGdtCsum = 0x10,
                        kRoCompatMetadataCsum = 0x400;
// Byte offsets in a group descriptor: the low halves of the block bitmap, inode bitmap and
// inode table, the checksum, and the high halves (64-byte descriptors).
constexpr std::size_t kDescBlockBitmap = 0, kDescInodeBitmap = 4, kDescInodeTable = 8,
                      kDescChecksum = 0x1E, kDescBlockBitmapHi = 0x20, kDescInodeBitmapHi = 0x24,
                      kDescInodeTableHi = 0x28;
// The cluster sizes probed, as powers of two of the block size (bigalloc).
constexpr unsigned kLargestClusterShift = 16;

// Walks from the last byte down, so the byte at `offset` ends up lowest: bytes 53 EF read with
// width 2 give 0xEF53. The span is indexed unchecked, so callers must first make sure offset +
// width lies inside it.
std::uint64_t little_endian(std::span<const char> bytes, std::size_t offset, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = v << 8 | static_cast<unsigned char>(bytes[offset + i]);
  return v;
}

// Entry i is byte i run through eight reflected shifts, XORing `poly` in whenever the bit shifted
// out is 1.
constexpr std::array<std::uint32_t, 256> crc_table(std::uint32_t poly) {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ poly : c >> 1;
    t[i] = c;
  }
  return t;
}

// Both checksums as ext4 computes them: reflected, no final inversion.
constexpr auto kCrc32cTable = crc_table(0x82F63B78);
constexpr auto kCrc16Table = crc_table(0xA001);

// Continues from the running value `c`, so calls chain: one call's result is the next call's
// start. There is no inversion inside; callers pass their own start value.
template <class Bytes>
std::uint32_t crc(const std::array<std::uint32_t, 256>& table, std::uint32_t c,
                  const Bytes& bytes) {
  for (auto b : bytes) c = table[(c ^ static_cast<unsigned char>(b)) & 0xFF] ^ (c >> 8);
  return c;
}

// Only the low 32 bits survive, so a group number is hashed as four bytes.
std::array<char, 4> le32(std::uint64_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

// The checksum a descriptor of group `group` must hold.
std::uint16_t descriptor_checksum(const FileSystemShape& fs, std::span<const char> desc,
                                  std::uint64_t group) {
  // Stands in for the checksum field, so crc32c covers the descriptor as if that field were zero.
  const char zero[2] = {};
  auto before = desc.first(kDescChecksum);
  auto after = desc.subspan(kDescChecksum + 2);
  if (fs.checksum == FileSystemShape::Checksum::Crc32c) {
    auto c = crc(kCrc32cTable, fs.checksum_seed, le32(group));
    // The order is seed, group number, the bytes before the field, two zero bytes, then the bytes
    // after it; the low 16 bits are kept.
    c = crc(kCrc32cTable, crc(kCrc32cTable, crc(kCrc32cTable, c, before), zero), after);
    return static_cast<std::uint16_t>(c);
  }
  // crc16 starts at 0xFFFF over the uuid, then the group number and the bytes before the field.
  // The field itself is skipped rather than zeroed, and the bytes after it count only for
  // descriptors longer than 32 bytes.
  auto c = crc(kCrc16Table, 0xFFFF, fs.uuid);
  c = crc(kCrc16Table, crc(kCrc16Table, c, le32(group)), before);
  return static_cast<std::uint16_t>(fs.descriptor_size > 32 ? crc(kCrc16Table, c, after) : c);
}

// The places a descriptor gives: block bitmap, inode bitmap, inode table.
std::array<std::uint64_t, 3> descriptor_places(const FileSystemShape& fs,
                                               std::span<const char> desc) {
  // A high half is read only from descriptors of 64 bytes or more; 32-byte descriptors hold 32-bit
  // places.
  auto at = [&](std::size_t lo, std::size_t hi) {
    auto v = little_endian(desc, lo, 4);
    if (fs.descriptor_size >= 64) v |= little_endian(desc, hi, 4) << 32;
    return v;
  };
  return {at(kDescBlockBitmap, kDescBlockBitmapHi), at(kDescInodeBitmap, kDescInodeBitmapHi),
          at(kDescInodeTable, kDescInodeTableHi)};
}

// A file system without descriptor checksums passes every descriptor here.
bool checksum_holds(const FileSystemShape& fs, std::span<const char> desc, std::uint64_t group) {
  return fs.checksum == FileSystemShape::Checksum::None ||
         little_endian(desc, kDescChecksum, 2) == descriptor_checksum(fs, desc, group);
}

// Calls `f(descriptor, group)` for each descriptor of a real group in `block`, while it returns
// true; whether it always did.
template <class F>
bool each_descriptor(const FileSystemShape& fs, std::span<const char> block,
                     std::uint64_t first_group, F&& f) {
  // A trailing partial descriptor is never visited, and the walk ends at the first group past
  // groups(). A 4 KiB block of 64-byte descriptors has room for 64, but with 10 groups from group
  // 0 only 10 are visited.
  auto groups = fs.groups();
  for (std::size_t at = 0; at + fs.descriptor_size <= block.size(); at += fs.descriptor_size) {
    auto group = first_group + at / fs.descriptor_size;
    if (group >= groups) break;
    if (!f(block.subspan(at, fs.descriptor_size), group)) return false;
  }
  return true;
}

// Rejects at the first mismatch, cheapest fields first. The layout check ties the place to the
// fields. With 4 KiB blocks, first_data_block 0 and 32768 blocks per group, group 3 must sit at
// block 98304.
std::optional<SuperblockCopy> judge(std::span<const char> bytes, const BackupSuperblock& place,
                                    std::uint64_t device_size) {
  if (bytes.size() < kSuperblockSize) return std::nullopt;
  auto field = [&](std::size_t offset, std::size_t width) {
    return little_endian(bytes, offset, width);
  };
  if (field(kMagic, 2) != kMagicValue) return std::nullopt;
  auto log_size = field(kLogBlockSize, 4);
  // The range check runs before the shift, so only 1, 2 and 4 KiB are possible.
  if (log_size > 2 || 1024u << log_size != place.block_size) return std::nullopt;
  auto group_nr = field(kBlockGroupNr, 2);
  // Group 0 is accepted in any copy.
  if (group_nr != place.group && group_nr != 0) return std::nullopt;
  FileSystemShape fs;
  fs.block_size = place.block_size;
  fs.first_data_block = field(kFirstDataBlock, 4);
  fs.blocks_per_group = field(kBlocksPerGroup, 4);
  // A zero blocks_per_group is refused here, before groups() and the descriptor checks divide by
  // it.
  if (!fs.blocks_per_group ||
      fs.first_data_block + place.group * fs.blocks_per_group != place.block)
    return std::nullopt;
  auto incompat = field(kIncompat, 4), ro_compat = field(kRoCompat, 4);
  fs.blocks = field(kBlocksCountLo, 4);
  if (incompat & kIncompat64Bit) fs.blocks |= field(kBlocksCountHi, 4) << 32;
  // The file system must reach past this copy and fit the device. A 1 GiB device allows at most
  // 262144 blocks of 4 KiB.
  if (fs.blocks <= place.block || fs.blocks > device_size / place.block_size) return std::nullopt;
  std::ranges::copy(bytes.subspan(kUuid, fs.uuid.size()), fs.uuid.begin());
  if (ro_compat & kRoCompatMetadataCsum) {
    // Computed from ~0 over every byte before the stored checksum, with no final inversion.
    if (field(kChecksum, 4) != crc(kCrc32cTable, ~0u, bytes.first(kChecksum))) return std::nullopt;
    fs.checksum = FileSystemShape::Checksum::Crc32c;
    // The descriptor seed is the stored one under csum_seed, else crc32c of the uuid.
    fs.checksum_seed = incompat & kIncompatCsumSeed
                           ? static_cast<std::uint32_t>(field(kChecksumSeed, 4))
                           : crc(kCrc32cTable, ~0u, fs.uuid);
  } else if (ro_compat & kRoCompatGdtCsum) {
    fs.checksum = FileSystemShape::Checksum::Crc16;
  }
  fs.descriptor_size = 32;
  if (incompat & kIncompat64Bit) {
    auto size = field(kDescSize, 2);
    // `size & (size - 1)` is zero only for powers of two, so 64, 128 … 1024 pass.
    if (size < 64 || size > 1024 || (size & (size - 1))) return std::nullopt;
    fs.descriptor_size = static_cast<unsigned>(size);
  }
  // A revision 0 superblock has fixed 128-byte inodes and no inode size field.
  auto inode_size = field(kRevLevel, 4) ? field(kInodeSize, 2) : 128;
  // Rounded up: 8192 inodes of 256 bytes in 4 KiB blocks take 512 blocks.
  fs.inode_table_blocks =
      (field(kInodesPerGroup, 4) * inode_size + fs.block_size - 1) / fs.block_size;
  // mke2fs and e2fsck keep a group's inode table within a group's length.
  if (fs.inode_table_blocks > fs.blocks_per_group) return std::nullopt;
  fs.flex_bg = incompat & kIncompatFlexBg;
  auto per_block = fs.block_size / fs.descriptor_size;
  // Rounded up: 100 groups with 64 descriptors per block need 2 blocks.
  fs.descriptor_blocks = (fs.groups() + per_block - 1) / per_block;
  fs.reserved_descriptor_blocks = field(kReservedGdtBlocks, 2);
  // With meta_bg only the first descriptor blocks follow each copy.
  if (incompat & kIncompatMetaBg) {
    fs.meta_bg = true;
    fs.first_meta_bg = field(kFirstMetaBg, 4);
    fs.descriptor_blocks = std::min<std::uint64_t>(fs.descriptor_blocks, fs.first_meta_bg);
  }
  // sparse_super2 is tested first, so it wins over sparse_super; neither flag means every group
  // has a copy, and sparse_super alone keeps the default Sparse.
  if (field(kCompat, 4) & kCompatSparseSuper2) {
    fs.copies = FileSystemShape::Copies::Listed;
    fs.copy_groups = {field(kBackupGroups, 4), field(kBackupGroups + 4, 4)};
  } else if (!(ro_compat & kRoCompatSparseSuper)) {
    fs.copies = FileSystemShape::Copies::Every;
  }
  return SuperblockCopy{place, fs};
}

}  // namespace

// The last, partial group counts. 100000 blocks from block 0 at 32768 per group give 4 groups; a
// zero group length gives 0.
std::uint64_t FileSystemShape::groups() const {
  if (!blocks_per_group || blocks < first_data_block) return 0;
  return (blocks - first_data_block + blocks_per_group - 1) / blocks_per_group;
}

// Powers are found by dividing the base out until it no longer divides. 25 reduces to 1 with base
// 5 and has a copy; 15 ends at 5 with base 3 and at 3 with base 5, so it has none.
bool FileSystemShape::has_copy(std::uint64_t group) const {
  if (group == 0) return true;
  if (copies == Copies::Listed) return group == copy_groups[0] || group == copy_groups[1];
  if (group == 1 || copies == Copies::Every) return true;
  for (std::uint64_t base : {3u, 5u, 7u}) {
    auto g = group;
    while (g % base == 0) g /= base;
    if (g == 1) return true;
  }
  return false;
}

// The run is one block for a superblock copy, plus the descriptor blocks and, without meta_bg,
// their reserve. Past first_meta_bg, the first, second and last group of each meta group get one
// descriptor block.
std::pair<std::uint64_t, std::uint64_t> FileSystemShape::group_metadata(std::uint64_t group) const {
  auto first = first_data_block + group * blocks_per_group;
  // With 1 KiB blocks the superblock is block 1 even where the groups start at block 0.
  auto start = group == 0 ? std::max<std::uint64_t>(first, 1024 / block_size) : first;
  bool copy = has_copy(group);
  auto length = std::uint64_t{copy};
  auto per_block = block_size / descriptor_size;
  // group / per_block is the meta group: the groups whose descriptors share one block.
  if (!meta_bg || group / per_block < first_meta_bg) {
    if (copy) length += descriptor_blocks + (meta_bg ? 0 : reserved_descriptor_blocks);
  } else if (auto at = group % per_block; at == 0 || at == 1 || at == per_block - 1) {
    ++length;
  }
  return {group == 0 ? 0 : start, start + length};
}

// Group length is (8 × block size) << shift blocks, so 32768 for 4 KiB without clusters. A 1 GiB
// device at 4 KiB has 262144 blocks, giving last = 262143 / 32768 = 7. Candidates are 1, last,
// last - 1 and the powers of 3, 5 and 7 up to last.
std::vector<BackupSuperblock> backup_superblocks(std::uint64_t size) {
  std::vector<BackupSuperblock> out;
  for (unsigned block_size : {4096u, 2048u, 1024u}) {
    std::uint64_t blocks = size / block_size;
    for (unsigned shift = 0; shift <= kLargestClusterShift; ++shift) {
      std::uint64_t first = block_size == 1024 && shift == 0 ? 1 : 0;
      std::uint64_t per_group = (8ull * block_size) << shift;
      // Larger shifts only lengthen groups, so once one group does not fit past the first, no
      // larger shift will.
      if (blocks <= first + per_group) break;
      std::uint64_t last = (blocks - 1 - first) / per_group;
      // mke2fs leaves out a last group too small to hold its own metadata.
      std::vector<std::uint64_t> groups{1, last, std::max<std::uint64_t>(last - 1, 1)};
      for (std::uint64_t base : {3u, 5u, 7u}) {
        for (std::uint64_t g = base; g <= last; g *= base) groups.push_back(g);
      }
      std::ranges::sort(groups);
      for (auto g : groups) {
        BackupSuperblock place{first + g * per_group, block_size, g};
        // Drops repeats within one layout: with last = 1, the groups 1, last and max(last - 1, 1)
        // are all 1.
        if (std::ranges::find(out, place) == out.end()) out.push_back(place);
      }
    }
  }
  return out;
}

std::vector<BackupSuperblock> listed_copies(const FileSystemShape& fs) {
  std::vector<BackupSuperblock> out;
  if (fs.copies != FileSystemShape::Copies::Listed) return out;
  // A listed 0 is skipped, since group 0 holds the primary.
  for (auto g : fs.copy_groups) {
    if (g && g < fs.groups())
      out.push_back({fs.first_data_block + g * fs.blocks_per_group, fs.block_size, g});
  }
  return out;
}

std::optional<SuperblockCopy> judge_superblock_copy(std::span<const char> bytes,
                                                    const BackupSuperblock& place,
                                                    std::uint64_t device_size) {
  // Group 0 goes through judge_primary_superblock instead.
  if (!place.group) return std::nullopt;
  return judge(bytes, place, device_size);
}

std::optional<SuperblockCopy> judge_primary_superblock(std::span<const char> bytes,
                                                       std::uint64_t device_size) {
  if (bytes.size() < kSuperblockSize) return std::nullopt;
  auto log_size = little_endian(bytes, kLogBlockSize, 4);
  if (log_size > 2) return std::nullopt;
  // The place is taken from the superblock itself, so judge's layout check holds trivially for
  // group 0; magic, counts and checksum are still checked.
  return judge(bytes, {little_endian(bytes, kFirstDataBlock, 4), 1024u << log_size, 0},
               device_size);
}

// 10 groups from group 0 in a 4 KiB block of 64-byte descriptors gives min(64, 10) = 10.
std::size_t descriptors_in_block(const FileSystemShape& fs, std::size_t block_size,
                                 std::uint64_t first_group) {
  auto groups = fs.groups();
  if (first_group >= groups) return 0;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(block_size / fs.descriptor_size, groups - first_group));
}

std::size_t descriptors_fitting(const FileSystemShape& fs, std::span<const char> block,
                                std::uint64_t first_group) {
  // The runs of blocks each fitting descriptor takes: (first, end, its index in the block).
  struct Run {
    std::uint64_t first, end;
    std::size_t desc;
  };
  std::vector<Run> runs;
  std::vector<char> fits;
  // Checks every group whose span the run [b, b + n) touches. `inside` guarantees n ≥ 1 and b ≥
  // first_data_block first, so the group arithmetic cannot underflow.
  auto clear_of_metadata = [&](std::uint64_t b, std::uint64_t n) {
    auto last = b + n - 1;
    for (auto g = (b - fs.first_data_block) / fs.blocks_per_group;
         g <= (last - fs.first_data_block) / fs.blocks_per_group; ++g) {
      auto [first, end] = fs.group_metadata(g);
      // Compares half-open [first, end) with closed [b, last]. Empty runs, groups with no copy
      // past meta_bg, never clash.
      if (first < end && b < end && first <= last) return false;
    }
    return true;
  };
  each_descriptor(fs, block, first_group, [&](auto desc, std::uint64_t group) {
    auto [block_bitmap, inode_bitmap, inode_table] = descriptor_places(fs, desc);
    // With flex_bg, metadata may lie anywhere in the file system; without it, only in its own
    // group, e.g. [65536, 98304) for group 2 at 32768 per group.
    std::uint64_t low = fs.first_data_block, end = fs.blocks;
    if (!fs.flex_bg) {
      low += group * fs.blocks_per_group;
      end = std::min(end, low + fs.blocks_per_group);
    }
    auto inside = [&](std::uint64_t b, std::uint64_t n) {
      // b < end is tested before end - b, and n <= end - b avoids computing b + n, so neither
      // wraps.
      return n && b >= low && b < end && n <= end - b && clear_of_metadata(b, n);
    };
    bool fit = inside(block_bitmap, 1) && inside(inode_bitmap, 1) &&
               inside(inode_table, fs.inode_table_blocks) && checksum_holds(fs, desc, group);
    fits.push_back(fit);
    if (fit) {
      using Place = std::pair<std::uint64_t, std::uint64_t>;
      for (auto [b, n] : std::array<Place, 3>{Place{block_bitmap, 1}, Place{inode_bitmap, 1},
                                              Place{inode_table, fs.inode_table_blocks}})
        runs.push_back({b, b + n, fits.size() - 1});
    }
    return true;
  });
  // Runs that overlap unfit both descriptors: sorted by their first block, each run overlaps
  // the one before it that reaches furthest when it starts before that one's end.
  std::ranges::sort(runs, {}, &Run::first);
  const Run* furthest = nullptr;
  for (const auto& r : runs) {
    if (furthest && r.first < furthest->end) {
      fits[r.desc] = false;
      fits[furthest->desc] = false;
    }
    // `furthest` points into `runs`, which no longer changes after the sort.
    if (!furthest || r.end > furthest->end) furthest = &r;
  }
  return static_cast<std::size_t>(std::ranges::count(fits, char{1}));
}

bool descriptors_fit(const FileSystemShape& fs, std::span<const char> block,
                     std::uint64_t first_group) {
  // A block holding no real groups gives 0 on both sides and counts as fitting.
  return descriptors_fitting(fs, block, first_group) ==
         descriptors_in_block(fs, block.size(), first_group);
}

std::vector<ForeignDescriptorPlace> foreign_descriptor_places(const FileSystemShape& fs) {
  std::vector<ForeignDescriptorPlace> out;
  auto primary = std::max<std::uint64_t>(fs.first_data_block, 1024 / fs.block_size);
  auto metadata_end = fs.group_metadata(0).second;
  // With meta_bg group 0 keeps nothing but descriptors after its superblock.
  auto descriptors_end =
      primary + 1 + (fs.meta_bg ? metadata_end - primary - 1 : fs.descriptor_blocks);
  for (unsigned other : {1024u, 2048u, 4096u}) {
    // Another size's first descriptor block is block 2 (byte 2048) at 1 KiB, else block 1, at byte
    // offset equal to its block size. For a 4 KiB fs with 1 descriptor block and 255 reserved,
    // both 2048 offsets fall in block 0, the superblock's own, and are listed.
    std::uint64_t offset = other == 1024 ? 2048 : other;
    auto block = offset / fs.block_size;
    bool ours = block > primary && block < descriptors_end;
    if (other != fs.block_size && block < metadata_end && !ours) out.push_back({offset, other});
  }
  return out;
}

bool holds_first_descriptor(std::span<const char> bytes, const ForeignDescriptorPlace& place,
                            std::uint64_t device_size) {
  if (bytes.size() < 12) return false;
  auto block_bitmap = little_endian(bytes, kDescBlockBitmap, 4),
       inode_bitmap = little_endian(bytes, kDescInodeBitmap, 4),
       inode_table = little_endian(bytes, kDescInodeTable, 4);
  // 8 × block size blocks is group 0's length without clusters. Strictly increasing places make an
  // all-zero block fail at 0 < 0.
  auto end = std::min<std::uint64_t>(8ull * place.block_size, device_size / place.block_size);
  return place.offset / place.block_size < block_bitmap && block_bitmap < inode_bitmap &&
         inode_bitmap < inode_table && inode_table < end;
}

bool descriptors_agree(const FileSystemShape& fs, std::span<const char> backup,
                       std::span<const char> primary, std::uint64_t first_group) {
  if (primary.size() < backup.size()) return false;
  return each_descriptor(fs, backup, first_group, [&](auto desc, std::uint64_t group) {
    // Each backup descriptor is paired with the primary one at the same byte offset; only the
    // primary's checksum is checked.
    auto theirs = primary.subspan(desc.data() - backup.data(), desc.size());
    return descriptor_places(fs, theirs) == descriptor_places(fs, desc) &&
           checksum_holds(fs, theirs, group);
  });
}

BackupChoice choose_backup_superblock(std::span<const FoundFileSystem> found) {
  // Rank 0 has no whole copy, 1 has one, and 2 also has agreeing primary descriptors.
  auto rank = [](const FoundFileSystem& f) { return f.whole_copy ? 1 + f.primary_agrees : 0; };
  int top = 0;
  for (const auto& f : found) top = std::max(top, rank(f));
  BackupChoice choice;
  if (top) {
    for (const auto& f : found) {
      if (rank(f) == top) choice.rivals.push_back(*f.whole_copy);
    }
    if (choice.rivals.size() == 1) {
      choice.repair_from = choice.rivals.front();
      choice.rivals.clear();
    }
    return choice;
  }
  // The share of its groups a copy describes soundly, compared across file systems of other
  // sizes by cross-multiplying.
  auto sounder = [](const FoundFileSystem& a, const FoundFileSystem& b) {
    // Compares best_fitting / groups without division: 30 of 40 against 60 of 100 is 3000 against
    // 2400, so the first wins. A tie goes to more copies, and a full tie keeps the one found
    // earlier.
    auto left = a.best_fitting * b.shape.groups(), right = b.best_fitting * a.shape.groups();
    return left != right ? left > right : a.copies > b.copies;
  };
  const FoundFileSystem* best = nullptr;
  for (const auto& f : found) {
    if (!best || sounder(f, *best)) best = &f;
  }
  // `best` stays null only when nothing was found, which leaves the choice empty.
  if (best) choice.repair_from = best->best_copy.value_or(best->first_copy);
  return choice;
}

}  // namespace tep_nix
