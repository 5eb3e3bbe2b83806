// The copies of an ext2/3/4 superblock: where a file system keeps them, whether the bytes read at
// such a place are one, what the group descriptors that follow a copy say of the file system,
// and which copy to repair from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tep_nix {

// A superblock is 1024 bytes, little-endian; the primary one starts at byte 1024.
constexpr std::size_t kSuperblockSize = 1024;
constexpr std::uint64_t kPrimarySuperblockOffset = 1024;

// A place of a backup copy: the start of group `group` of a file system of `block_size` bytes
// per block, at block `block` of that size.
struct BackupSuperblock {
  std::uint64_t block = 0;
  unsigned block_size = 0;
  std::uint64_t group = 0;
  friend bool operator==(const BackupSuperblock&, const BackupSuperblock&) = default;
};

// Where an ext2/3/4 file system keeps copies of its superblock: at the start of group 1 and of
// every group whose number is a power of 3, 5 or 7, and (sparse_super2) at the start of the last
// group of a file system that spans the device. A group holds 8 * block size clusters; a cluster
// is one block, or (bigalloc) a power of two of them, and a file system of 1 KiB blocks without
// clusters starts at block 1. Every such place whose block lies wholly on a device of `size`
// bytes, each place once: largest blocks first (what mkfs.ext4 picks for all but small
// partitions), then smallest clusters first, each layout from its first group up.
std::vector<BackupSuperblock> backup_superblocks(std::uint64_t size);

struct FileSystemShape;
// The places of a sparse_super2 file system's copies: the groups its superblock names, within
// the file system's own size, which may end before the device does. Nothing for other file
// systems, whose copies lie where `backup_superblocks` looks.
std::vector<BackupSuperblock> listed_copies(const FileSystemShape& fs);

// What a superblock says of its file system, as far as finding and checking its group
// descriptors goes.
struct FileSystemShape {
  unsigned block_size = 0;
  std::uint64_t blocks = 0;
  std::uint64_t first_data_block = 0;
  std::uint64_t blocks_per_group = 0;
  std::uint64_t inode_table_blocks = 0;
  unsigned descriptor_size = 0;
  bool flex_bg = false;
  // Which checksum the group descriptors carry: none, crc16 (gdt_csum) or crc32c
  // (metadata_csum).
  enum class Checksum { None, Crc16, Crc32c } checksum = Checksum::None;
  std::array<unsigned char, 16> uuid{};
  std::uint32_t checksum_seed = 0;
  // The blocks of descriptors that follow each copy of the superblock, and the blocks kept
  // after them for a later resize.
  std::uint64_t descriptor_blocks = 0;
  std::uint64_t reserved_descriptor_blocks = 0;
  // Which groups hold a copy of the superblock: every one, group 1 and the powers of 3, 5
  // and 7 (sparse_super), or the two listed (sparse_super2).
  enum class Copies { Every, Sparse, Listed } copies = Copies::Sparse;
  std::array<std::uint64_t, 2> copy_groups{};
  // meta_bg: descriptor blocks from this one on lie in the first, second and last group of
  // their own run of groups.
  bool meta_bg = false;
  std::uint64_t first_meta_bg = 0;

  std::uint64_t groups() const;
  bool has_copy(std::uint64_t group) const;
  // The blocks that the superblock's copy, the descriptors and their reserve take at the
  // start of `group`: [first, end). Group 0's run starts at block 0 (the boot block).
  std::pair<std::uint64_t, std::uint64_t> group_metadata(std::uint64_t group) const;
  // Whether two copies belong to one file system: its identity and its block size.
  bool same_file_system(const FileSystemShape& other) const {
    return uuid == other.uuid && block_size == other.block_size;
  }
};

// A copy that holds at its place, and the file system it describes.
struct SuperblockCopy {
  BackupSuperblock place;
  FileSystemShape fs;
};

// Whether the `kSuperblockSize` bytes read at `place` are that group's copy of the superblock
// of a file system of that block size which fits on a device of `device_size` bytes: the magic,
// the block size, its checksum where the file system has one, the layout that puts the copy
// there, the group number (the group's own, or 0 as old tools and BusyBox's mke2fs write in
// every copy), and a block count that reaches past the copy and not past the device.
std::optional<SuperblockCopy> judge_superblock_copy(std::span<const char> bytes,
                                                    const BackupSuperblock& place,
                                                    std::uint64_t device_size);

// The same for the bytes read at `kPrimarySuperblockOffset`: the copy of group 0, of whatever
// block size it gives.
std::optional<SuperblockCopy> judge_primary_superblock(std::span<const char> bytes,
                                                       std::uint64_t device_size);

// How many descriptors in `block` (a block of descriptors of `fs`, the first of them for group
// `first_group`) fit the file system: its bitmaps and inode table inside it (inside their own
// group without flex_bg), clear of every group's superblock copy, descriptor blocks and their
// reserve, clear of the other descriptors' in the block, and its checksum where the file
// system has them. Descriptors past the last group are not looked at.
std::size_t descriptors_fitting(const FileSystemShape& fs, std::span<const char> block,
                                std::uint64_t first_group);
// The descriptors of real groups in a block from `first_group` on.
std::size_t descriptors_in_block(const FileSystemShape& fs, std::size_t block_size,
                                 std::uint64_t first_group);
// Whether all of them fit.
bool descriptors_fit(const FileSystemShape& fs, std::span<const char> block,
                     std::uint64_t first_group);

// Whether the primary descriptors in `primary` are the same file system's as the backup ones
// in `backup` (blocks of descriptors from `first_group` on): each places its bitmaps and inode
// table where the backup does, and holds a checksum of this file system where it has them.
bool descriptors_agree(const FileSystemShape& fs, std::span<const char> backup,
                       std::span<const char> primary, std::uint64_t first_group);

// Where a later mkfs of another block size leaves its mark on a file system's primary area: the
// byte offsets (with that block size) of the first descriptor block of a file system of 1, 2 or
// 4 KiB blocks that lie, in `fs`'s own layout, in its group 0 metadata outside its descriptor
// blocks (the rest of the superblock's block, the reserve), where `fs` keeps no descriptors.
struct ForeignDescriptorPlace {
  std::uint64_t offset = 0;
  unsigned block_size = 0;
};
std::vector<ForeignDescriptorPlace> foreign_descriptor_places(const FileSystemShape& fs);

// Whether `bytes`, read at `place`, begin with the descriptor of group 0 of a file system of that
// block size on a device of `device_size` bytes: its block bitmap, inode bitmap and inode table in
// that order, past the descriptor block and within the first group and the device. A block of
// zeros, of garbage or of a resize reserve's block list is none.
bool holds_first_descriptor(std::span<const char> bytes, const ForeignDescriptorPlace& place,
                            std::uint64_t device_size);

// A file system found through its backup copies, in the order of `backup_superblocks`.
struct FoundFileSystem {
  // Its first valid copy, and how many there are.
  BackupSuperblock first_copy;
  std::size_t copies = 0;
  // Its first copy whose descriptors all fit.
  std::optional<BackupSuperblock> whole_copy;
  // Where no copy is whole: the first copy that the most descriptors fit, and how many of its
  // file system's groups they describe.
  std::optional<BackupSuperblock> best_copy;
  std::uint64_t best_fitting = 0;
  // Whether the descriptors at the primary place are this file system's: the primary area is
  // written by the last mkfs, so a stale file system beneath a later one never has them.
  bool primary_agrees = false;
  // What its copies say of it.
  FileSystemShape shape;
};

// The copy to repair from, or the rivals between which nothing decides. A copy's time is the
// clock of the machine that wrote it and never decides. A file system looks whole from a copy
// whose descriptors all fit; one whose primary descriptors agree too looks more whole. The
// file system that looks most whole is repaired from its first whole copy; two different ones
// that look equally whole are rivals (one copy of each). Where none looks whole, the copy
// whose descriptors describe the largest share of its file system soundly is repaired from,
// then the file system with more copies (from its best copy, else its first), then the first
// one found: the device must heal itself.
struct BackupChoice {
  std::optional<BackupSuperblock> repair_from;
  std::vector<BackupSuperblock> rivals;
};
BackupChoice choose_backup_superblock(std::span<const FoundFileSystem> found);

}  // namespace tep_nix
