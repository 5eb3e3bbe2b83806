// The backup copies of an ext2/3/4 superblock: where a file system keeps them, whether the bytes
// read at such a place are one, and which of several to repair from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tep_nix {

// A superblock is 1024 bytes, little-endian.
constexpr std::size_t kSuperblockSize = 1024;

// A place of a backup copy: the start of group `group` of a file system of `block_size` bytes
// per block, at block `block` of that size.
struct BackupSuperblock {
  std::uint64_t block = 0;
  unsigned block_size = 0;
  std::uint64_t group = 0;
  friend bool operator==(const BackupSuperblock&, const BackupSuperblock&) = default;
};

// Where an ext2/3/4 file system keeps copies of its superblock: at the start of group 1 and of
// every group whose number is a power of 3, 5 or 7 (a group holds 8 * block size blocks; a file
// system of 1 KiB blocks starts at block 1). Every such place whose block lies wholly on a
// device of `size` bytes, largest blocks first (what mkfs.ext4 picks for all but small
// partitions), each size from its first group up.
std::vector<BackupSuperblock> backup_superblocks(std::uint64_t size);

// A copy that holds at its place: the file system it belongs to and when that was last written
// or mounted (seconds since the epoch).
struct SuperblockCopy {
  BackupSuperblock place;
  std::uint64_t time = 0;
  std::string uuid;
};

// Whether the `kSuperblockSize` bytes read at `place` are that group's copy of the superblock
// of a file system of that block size which fits on a device of `device_size` bytes: the magic,
// the block size, the group number and the layout that puts the copy there, and a block count
// that reaches past the copy and not past the device.
std::optional<SuperblockCopy> judge_superblock_copy(std::span<const char> bytes,
                                                    const BackupSuperblock& place,
                                                    std::uint64_t device_size);

// The copy to repair from, `copies` in the order of `backup_superblocks`. A card made again
// without discard may still hold copies of an older file system (of another block size) that
// are valid in themselves: the copy last written or mounted wins, then the file system with more
// copies found (same identity and block size), then the first place.
std::optional<BackupSuperblock> choose_backup_superblock(std::span<const SuperblockCopy> copies);

}  // namespace tep_nix
