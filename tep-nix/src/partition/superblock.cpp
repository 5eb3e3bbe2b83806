#include "tep-nix/src/partition/superblock.hpp"

#include <algorithm>

namespace tep_nix {

namespace {

constexpr std::uint16_t kMagicValue = 0xEF53;
// Byte offsets of the fields read.
constexpr std::size_t kBlocksCountLo = 4, kFirstDataBlock = 20, kLogBlockSize = 24,
                      kBlocksPerGroup = 32, kMountTime = 44, kWriteTime = 48, kMagic = 56,
                      kBlockGroupNr = 90, kIncompat = 0x60, kUuid = 0x68, kUuidSize = 16,
                      kBlocksCountHi = 0x150;
// The incompatible feature that makes the block count 64 bits wide.
constexpr std::uint64_t kIncompat64Bit = 0x80;

std::uint64_t little_endian(std::span<const char> bytes, std::size_t offset, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = v << 8 | static_cast<unsigned char>(bytes[offset + i]);
  return v;
}

}  // namespace

std::vector<BackupSuperblock> backup_superblocks(std::uint64_t size) {
  std::vector<BackupSuperblock> out;
  for (unsigned block_size : {4096u, 2048u, 1024u}) {
    std::uint64_t first = block_size == 1024 ? 1 : 0;
    std::uint64_t per_group = 8ull * block_size;
    std::uint64_t blocks = size / block_size;
    auto fits = [&](std::uint64_t group) {
      return blocks > first && (blocks - 1 - first) / per_group >= group;
    };
    std::vector<std::uint64_t> groups;
    if (fits(1)) groups.push_back(1);
    for (std::uint64_t base : {3u, 5u, 7u}) {
      for (std::uint64_t g = base; fits(g); g *= base) groups.push_back(g);
    }
    std::sort(groups.begin(), groups.end());
    for (auto g : groups) out.push_back({first + g * per_group, block_size, g});
  }
  return out;
}

std::optional<SuperblockCopy> judge_superblock_copy(std::span<const char> bytes,
                                                    const BackupSuperblock& place,
                                                    std::uint64_t device_size) {
  if (bytes.size() < kSuperblockSize) return std::nullopt;
  auto field = [&](std::size_t offset, std::size_t width) {
    return little_endian(bytes, offset, width);
  };
  if (field(kMagic, 2) != kMagicValue) return std::nullopt;
  auto log_size = field(kLogBlockSize, 4);
  if (log_size > 2 || 1024u << log_size != place.block_size) return std::nullopt;
  if (field(kBlockGroupNr, 2) != place.group) return std::nullopt;
  if (field(kFirstDataBlock, 4) + place.group * field(kBlocksPerGroup, 4) != place.block)
    return std::nullopt;
  auto blocks = field(kBlocksCountLo, 4);
  if (field(kIncompat, 4) & kIncompat64Bit) blocks |= field(kBlocksCountHi, 4) << 32;
  if (blocks <= place.block || blocks > device_size / place.block_size) return std::nullopt;
  auto uuid = bytes.subspan(kUuid, kUuidSize);
  return SuperblockCopy{place, std::max(field(kWriteTime, 4), field(kMountTime, 4)),
                        std::string(uuid.begin(), uuid.end())};
}

std::optional<BackupSuperblock> choose_backup_superblock(std::span<const SuperblockCopy> copies) {
  auto found = [&](const SuperblockCopy& c) {
    return std::ranges::count_if(copies, [&](const SuperblockCopy& o) {
      return o.uuid == c.uuid && o.place.block_size == c.place.block_size;
    });
  };
  const SuperblockCopy* best = nullptr;
  std::ptrdiff_t best_found = 0;
  for (const auto& c : copies) {
    auto n = found(c);
    if (!best || c.time > best->time || (c.time == best->time && n > best_found)) {
      best = &c;
      best_found = n;
    }
  }
  if (!best) return std::nullopt;
  return best->place;
}

}  // namespace tep_nix
