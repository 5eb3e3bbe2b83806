#include "tep-nix/src/partition/prepare.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/mount.hpp"
#include "platform/log/logger.hpp"
#include "platform/process/runner.hpp"
#include "tep-nix/src/partition/mount_table.hpp"
#include "tep-nix/src/partition/partition_error.hpp"
#include "tep-nix/src/partition/superblock.hpp"
#include "tep-nix/src/store/check/check_record.hpp"

namespace tep_nix {

namespace {

using Kind = PartitionError::Kind;
using platform::CommandOutput;
using platform::ExitStatus;
using platform::log::Level;

constexpr std::string_view kLogTarget = "tep_nix::partition";
// What blkid exits with when it found no file system it knows.
constexpr int kBlkidNothingFound = 2;

template <class F>
void each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    auto end = text.find('\n');
    f(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
}

std::string text_of(const std::filesystem::path& p) { return platform::display_path(p); }

void event(Level level, const std::filesystem::path& device, std::string_view message) {
  platform::log::Field field{"partition", platform::debug_str(text_of(device))};
  platform::log::text_logger().log(level, kLogTarget, message, {&field, 1});
}

// Whether an e2fsck run of this operation changed the file system (it exited 1 to 3): the
// store on it may then differ from what Nix registered for its paths.
bool fsck_changed_file_system = false;

platform::Result<CommandOutput> run_partition_command(const std::string& program,
                                                      std::vector<std::string> args) {
  auto out = platform::command_output(platform::Command(program).args(args));
  if (!out) return platform::fail(PartitionError(Kind::CommandFailed, {program}, out.error()));
  return out;
}

platform::ErrorPtr command_exited(const std::string& program, const CommandOutput& out) {
  return platform::share(PartitionError::command_exited(
      program, out.status, platform::summarize_command_output(out.err)));
}

platform::Result<void> check_command_status(const std::string& program,
                                            const platform::Result<CommandOutput>& out) {
  if (!out) return platform::fail(out.error());
  if (!out->status.success()) return platform::fail(command_exited(program, *out));
  return {};
}

// The mount on the data directory, as the directory resolves now: the mount that holds it
// (by the mount id of statx, or, where the kernel gives none, by following the mount table
// along the path, checked against the directory's device) when the directory is that mount's
// mount point. Whatever link, ".", ".." or extra '/' names the directory, it is one directory;
// a mount on it that a later mount over a parent directory hides holds it no more.
std::optional<platform::MountEntry> mount_holding_data_dir(
    const std::filesystem::path& data_dir, const std::vector<platform::MountEntry>& table) {
  auto resolved = platform::real_path(data_dir);
  if (!resolved) return std::nullopt;
  auto holding = platform::mount_of(table, *resolved);
  if (!holding || holding->mount_point != *resolved) return std::nullopt;
  return holding;
}

// Nothing when the data directory holds no mount; else whether the mount there is the device,
// compared by device number so that a link naming the device is recognised. The error names
// the source of that mount.
std::optional<platform::Result<void>> existing_mount(const std::filesystem::path& device,
                                                     const std::filesystem::path& data_dir,
                                                     std::string_view mountinfo) {
  auto mount = mount_holding_data_dir(data_dir, platform::parse_mount_table(mountinfo));
  if (!mount) return std::nullopt;
  auto st = platform::stat_path(device);
  if (st && S_ISBLK(st->st_mode) && st->st_rdev == mount->dev) return platform::Result<void>{};
  return platform::fail(PartitionError(Kind::ForeignMount, {text_of(data_dir), text_of(device),
                                                            platform::lossy_utf8(mount->source)}));
}

platform::Result<bool> device_is_mounted(const std::filesystem::path& device,
                                         std::string_view mountinfo) {
  auto st = platform::stat_path(device);
  if (!st) {
    if (st.error().code() == ENOENT) return false;
    return platform::fail(
        PartitionError(Kind::StatDataPartition, {text_of(device)}, platform::share(st.error())));
  }
  if (!S_ISBLK(st->st_mode)) return false;
  auto wanted = split_device_number(static_cast<std::uint64_t>(st->st_rdev));
  bool mounted = false;
  each_line(mountinfo, [&](std::string_view line) {
    auto field = mount_field(line, 2);
    if (field && parse_device_field(*field) == wanted) mounted = true;
  });
  return mounted;
}

platform::Result<void> check_device(const std::filesystem::path& device,
                                    std::string_view mountinfo) {
  auto test = run_partition_command("test", {"-b", device});
  if (!test) return platform::fail(test.error());
  if (!test->status.success()) {
    return platform::fail(PartitionError(Kind::NoDataPartition, {text_of(device)}));
  }
  auto mounted = device_is_mounted(device, mountinfo);
  if (!mounted) return platform::fail(mounted.error());
  if (*mounted) return platform::fail(PartitionError(Kind::PartitionMounted, {text_of(device)}));
  return {};
}

// Whether blkid found a file system. Only its own "nothing found" (no output, no message,
// exit 2) is false, and even that does not make the device blank: blkid ends so too when one of
// its reads fails, so the probe's reads decide.
platform::Result<bool> holds_file_system(const std::filesystem::path& device) {
  auto probe = run_partition_command("blkid", {"-o", "value", "-s", "TYPE", device});
  if (!probe) return platform::fail(probe.error());
  if (!platform::trim_ws(platform::lossy_utf8(probe->out)).empty()) return true;
  if (probe->err.empty() && probe->status.code() == kBlkidNothingFound) return false;
  return platform::fail(command_exited("blkid", *probe));
}

platform::Result<void> format(const std::filesystem::path& device) {
  return check_command_status("mkfs.ext4", run_partition_command("mkfs.ext4", {"-F", device}));
}

// e2fsck's exit-code bands: 0-3 the file system is usable, 4-7 errors left, 8 and above (or
// a signal) the check itself failed.
enum class Fsck { Clean, Unrepaired, Failed };

struct FsckRun {
  Fsck result;
  CommandOutput out;
};

// A signal ends the operation whatever the run was; every exit code is the caller's to weigh.
platform::Result<FsckRun> run_fsck(const std::filesystem::path& device,
                                   std::vector<std::string> args) {
  args.push_back(device);
  auto out = run_partition_command("e2fsck", std::move(args));
  if (!out) return platform::fail(out.error());
  auto code = out->status.code();
  if (!code) return platform::fail(command_exited("e2fsck", *out));
  if (*code >= 1 && *code <= 3) fsck_changed_file_system = true;
  auto result = *code <= 3 ? Fsck::Clean : *code <= 7 ? Fsck::Unrepaired : Fsck::Failed;
  return FsckRun{result, std::move(*out)};
}

// The same, where a check that failed ends the operation.
platform::Result<Fsck> fsck(const std::filesystem::path& device, std::vector<std::string> args) {
  auto run = run_fsck(device, std::move(args));
  if (!run) return platform::fail(run.error());
  if (run->result == Fsck::Failed) return platform::fail(command_exited("e2fsck", run->out));
  return run->result;
}

constexpr std::string_view kRepairedWarning =
    "filesystem needed non-preen repair; if the store misbehaves, recover with "
    "`tep-nix-cli init --wipe` while /nix is not an active mount";

// The forced repair's outcome once it has run: usable, or formatted when errors are left.
platform::Result<void> settle_forced_repair(const std::filesystem::path& device, Fsck forced) {
  if (forced == Fsck::Clean) {
    event(Level::Warn, device, kRepairedWarning);
    return {};
  }
  event(Level::Error, device, "filesystem is unrecoverable even by e2fsck -y, reformatting");
  return format(device);
}

// The preen pass, and the forced repair when the preen pass leaves errors.
platform::Result<void> preen_then_repair(const std::filesystem::path& device) {
  auto preen = fsck(device, {"-p"});
  if (!preen) return platform::fail(preen.error());
  if (*preen == Fsck::Clean) return {};
  event(Level::Warn, device, "preen fsck could not repair the filesystem, escalating to e2fsck -y");
  auto forced = fsck(device, {"-y"});
  if (!forced) return platform::fail(forced.error());
  return settle_forced_repair(device, *forced);
}

platform::ErrorPtr read_device_error(const std::filesystem::path& device,
                                     const platform::OsError& e) {
  return platform::share(
      PartitionError(Kind::StatDataPartition, {text_of(device)}, platform::share(e)));
}

// Reads `buf` whole from `offset`; false when the device ends before it does.
std::expected<bool, platform::OsError> read_whole(int fd, std::span<char> buf,
                                                  std::uint64_t offset) {
  for (std::size_t got = 0; got < buf.size();) {
    auto n = platform::read_some_at(fd, buf.subspan(got), static_cast<off_t>(offset + got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return false;
    got += *n;
  }
  return true;
}

// What the device shows of the file systems on it: the primary superblock when it holds, the
// file systems found through backup copies, and what the probe could not use.
struct DeviceProbe {
  std::optional<SuperblockCopy> primary;
  // Whether every descriptor at the primary place fits the primary superblock's file system.
  bool primary_descriptors_fit = false;
  std::vector<FoundFileSystem> found;
  // A place that holds the ext2/3/4 magic but no copy the probe takes, or the first copy whose
  // layout the primary area contradicts.
  std::optional<BackupSuperblock> unusable;
  // The first read error; a probe that meets one fails.
  std::optional<platform::OsError> unread;
};

class DeviceReader {
 public:
  DeviceReader(int fd, DeviceProbe& probe) : fd_(fd), probe_(probe) {}

  // Whether `buf` could be read whole from `offset`; the first read error is noted.
  bool read_at(std::uint64_t offset, std::span<char> buf) {
    auto read = read_whole(fd_, buf, offset);
    if (!read && !probe_.unread) probe_.unread = read.error();
    return read && *read;
  }

  // The block `block` of `block_size` bytes, read into `buf`, or nothing.
  std::optional<std::span<const char>> block(std::uint64_t block, unsigned block_size,
                                             std::vector<char>& buf) {
    buf.resize(block_size);
    if (!read_at(block * block_size, buf)) return std::nullopt;
    return std::span<const char>(buf);
  }

  // What the descriptors that follow `copy` say: how many of its file system's groups they
  // describe and how many of those fit, and whether those at the primary place agree with
  // them (only looked at while every block fits).
  struct Descriptors {
    std::uint64_t described = 0, fitting = 0;
    bool agree = true;
    bool whole() const { return fitting == described; }
  };
  Descriptors descriptors(const SuperblockCopy& copy) {
    const auto& fs = copy.fs;
    auto per_block = fs.block_size / fs.descriptor_size;
    Descriptors seen;
    // The descriptors follow the block that holds the superblock; the primary one is at byte
    // 1024 whatever the first data block says (1 KiB blocks with bigalloc start at block 0).
    auto primary_start = std::max<std::uint64_t>(fs.first_data_block, 1024 / fs.block_size) + 1;
    auto start = copy.place.group ? copy.place.block + 1 : primary_start;
    for (std::uint64_t i = 0; i < fs.descriptor_blocks; ++i) {
      auto first_group = i * per_block;
      auto in_block = descriptors_in_block(fs, fs.block_size, first_group);
      seen.described += in_block;
      auto ours = block(start + i, fs.block_size, backup_);
      auto fitting = ours ? descriptors_fitting(fs, *ours, first_group) : 0;
      seen.fitting += fitting;
      if (seen.agree && fitting == in_block && copy.place.group) {
        auto primary = block(primary_start + i, fs.block_size, primary_);
        seen.agree = primary && descriptors_agree(fs, *ours, *primary, first_group);
      }
    }
    seen.agree = seen.agree && seen.whole();
    return seen;
  }

 private:
  int fd_;
  DeviceProbe& probe_;
  std::vector<char> backup_, primary_;
};

// Whether the primary area shows that a later mkfs of another block size wrote over `fs`: the
// first descriptor of that file system where `fs` keeps none. The copies of such a file system
// are no copies of the live one, which may have none of its own (one group).
bool contradicted(DeviceReader& reader, const FileSystemShape& fs, std::uint64_t device_size) {
  std::array<char, 16> desc{};
  return std::ranges::any_of(foreign_descriptor_places(fs), [&](const auto& place) {
    return reader.read_at(place.offset, desc) && holds_first_descriptor(desc, place, device_size);
  });
}

// The starts of every group of 1, 2 and 4 KiB blocks (without clusters) that lie on a device
// of `size` bytes, each passed to `f`: where a file system smaller than the device keeps its
// sparse_super2 copy in its own last group, and nothing else says where that is.
template <class F>
void each_group_start(std::uint64_t size, F&& f) {
  for (unsigned block_size : {4096u, 2048u, 1024u}) {
    std::uint64_t first = block_size == 1024, per_group = 8ull * block_size;
    for (std::uint64_t g = 1; first + g * per_group < size / block_size; ++g)
      f(BackupSuperblock{first + g * per_group, block_size, g});
  }
}

// Reads the primary superblock and every backup place; a read error fails the probe, which
// then says nothing of the device. Memory stays at a block or two whatever the device. For each
// file system found, the descriptors of its copies are read until one copy's all fit. A primary
// superblock that holds was written by the last mkfs: then only copies of its file system count.
// A sparse_super2 file system's second copy is looked for where its copies say, and where
// nothing at all was found, at the start of every group.
platform::Result<DeviceProbe> probe_device(const std::filesystem::path& device) {
  auto fd = platform::open_fd(device, O_RDONLY);
  if (!fd) return platform::fail(read_device_error(device, fd.error()));
  auto size = platform::seek_end(fd->get());
  if (!size) return platform::fail(read_device_error(device, size.error()));
  DeviceProbe probe;
  DeviceReader reader(fd->get(), probe);
  std::array<char, kSuperblockSize> sb{};
  if (reader.read_at(kPrimarySuperblockOffset, sb))
    probe.primary = judge_primary_superblock(sb, *size);
  if (probe.primary) probe.primary_descriptors_fit = reader.descriptors(*probe.primary).whole();
  auto places = backup_superblocks(*size);
  auto look_at = [&](const BackupSuperblock& place) {
    if (!reader.read_at(place.block * place.block_size, sb)) return;
    auto copy = judge_superblock_copy(sb, place, *size);
    if (!copy) {
      constexpr std::size_t kMagic = 56;
      if (!probe.unusable && sb[kMagic] == '\x53' && sb[kMagic + 1] == '\xef')
        probe.unusable = place;
      return;
    }
    if (probe.primary && !probe.primary->fs.same_file_system(copy->fs)) return;
    if (!probe.primary && contradicted(reader, copy->fs, *size)) {
      if (!probe.unusable) probe.unusable = place;
      return;
    }
    auto known = std::ranges::find_if(
        probe.found, [&](const FoundFileSystem& f) { return f.shape.same_file_system(copy->fs); });
    if (known == probe.found.end()) {
      probe.found.push_back({place, 0, std::nullopt, std::nullopt, 0, false, copy->fs});
      known = probe.found.end() - 1;
    }
    ++known->copies;
    if (known->whole_copy) return;
    auto seen = reader.descriptors(*copy);
    if (seen.whole()) {
      known->whole_copy = place;
      known->primary_agrees = seen.agree;
    } else if (!known->best_copy || seen.fitting > known->best_fitting) {
      known->best_copy = place;
      known->best_fitting = seen.fitting;
    }
  };
  for (const auto& place : places) look_at(place);
  // The groups a sparse_super2 file system names for its copies, where the device's own
  // layout does not put them.
  std::vector<FileSystemShape> listed;
  if (probe.primary) listed.push_back(probe.primary->fs);
  for (const auto& f : probe.found) listed.push_back(f.shape);
  for (const auto& fs : listed) {
    for (const auto& place : listed_copies(fs)) {
      if (std::ranges::find(places, place) == places.end()) {
        places.push_back(place);
        look_at(place);
      }
    }
  }
  if (!probe.primary && probe.found.empty()) {
    auto key = [](const BackupSuperblock& p) { return std::tuple(p.block_size, p.block, p.group); };
    std::ranges::sort(places, {}, key);
    each_group_start(*size, [&](const BackupSuperblock& place) {
      if (!std::ranges::binary_search(places, key(place), {}, key)) look_at(place);
    });
  }
  if (probe.unread) return platform::fail(read_device_error(device, *probe.unread));
  return probe;
}

std::string copies_text(const std::vector<BackupSuperblock>& copies) {
  std::string out;
  for (const auto& c : copies) {
    if (!out.empty()) out += ", ";
    out += std::to_string(c.block) + " (" + std::to_string(c.block_size) + "-byte blocks)";
  }
  return out;
}

// The copy to repair from: nothing when there is none (a place that shows a superblock the
// probe cannot take fails instead: such a device is not known to be blank); rivals that look
// equally whole fail, and nothing is changed.
platform::Result<std::optional<BackupSuperblock>> backup_to_repair_from(
    const std::filesystem::path& device, const DeviceProbe& probe) {
  auto choice = choose_backup_superblock(probe.found);
  if (!choice.rivals.empty()) {
    return platform::fail(
        PartitionError(Kind::RivalFileSystems, {text_of(device), copies_text(choice.rivals)}));
  }
  if (choice.repair_from) return choice.repair_from;
  if (probe.unusable) {
    return platform::fail(PartitionError(
        Kind::UnusableSuperblock, {text_of(device), platform::Field::number(probe.unusable->block),
                                   platform::Field::number(probe.unusable->block_size)}));
  }
  return std::optional<BackupSuperblock>{};
}

// A file system found only through a backup superblock is repaired from it. The device is not
// formatted whatever the repair ends with: its files are still there to be recovered.
platform::Result<void> repair_from_backup(const std::filesystem::path& device,
                                          const BackupSuperblock& backup, std::string_view why) {
  event(Level::Warn, device,
        std::string(why) + "; repairing it from the backup superblock at block " +
            std::to_string(backup.block));
  auto run = run_fsck(device, {"-y", "-b", std::to_string(backup.block), "-B",
                                std::to_string(backup.block_size)});
  if (!run) return platform::fail(run.error());
  if (run->result != Fsck::Clean) return platform::fail(command_exited("e2fsck", run->out));
  event(Level::Warn, device, kRepairedWarning);
  return {};
}

constexpr std::string_view kNoPrimary = "no filesystem found at the primary superblock";
constexpr std::string_view kDamagedDescriptors =
    "the group descriptors of the primary superblock are damaged";

// Repairs from the backup copy the file system looks most whole from; without one, `failure`
// is the outcome.
platform::Result<void> repair_from_any_backup(const std::filesystem::path& device,
                                              platform::ErrorPtr failure) {
  auto probe = probe_device(device);
  if (!probe) return platform::fail(probe.error());
  auto backup = backup_to_repair_from(device, *probe);
  if (!backup) return platform::fail(backup.error());
  if (!*backup) return platform::fail(std::move(failure));
  return repair_from_backup(device, **backup, kNoPrimary);
}

// A file system that blkid found, or whose primary superblock the probe found where blkid found
// nothing. Nothing writes to it before a read-only look has said
// whether it is damaged: the preen pass runs only on one the look finds clean (it replays a
// journal that the look leaves alone). On a damaged one the preen pass would give up after
// writing the damaged group descriptors over their backups, so the forced repair runs at once
// and reads the backups itself; but where the primary descriptors are damaged it takes those
// of group 1, whatever they hold, so a copy that the file system looks more whole from is named
// to it. A primary superblock that the forced repair cannot open either is repaired from a
// backup superblock further on.
platform::Result<void> check_and_repair(const std::filesystem::path& device) {
  auto look = run_fsck(device, {"-n"});
  if (!look) return platform::fail(look.error());
  if (look->out.status.success()) return preen_then_repair(device);
  auto probe = probe_device(device);
  if (!probe) return platform::fail(probe.error());
  if (probe->primary && !probe->primary_descriptors_fit) {
    auto backup = choose_backup_superblock(probe->found).repair_from;
    auto size = probe->primary->fs.block_size;
    // Where e2fsck looks by itself: group 1 of groups of 8 * block size blocks.
    if (backup && backup->block != 8ull * size + (size == 1024))
      return repair_from_backup(device, *backup, kDamagedDescriptors);
  }
  auto forced = run_fsck(device, {"-y"});
  if (!forced) return platform::fail(forced.error());
  if (forced->result != Fsck::Failed) return settle_forced_repair(device, forced->result);
  return repair_from_any_backup(device, command_exited("e2fsck", forced->out));
}

platform::Result<void> mount_on(const std::filesystem::path& device,
                                const std::filesystem::path& data_dir) {
  if (auto made = platform::create_dir_all(data_dir, 0777); !made) {
    return platform::fail(
        PartitionError(Kind::CreateMountPoint, {text_of(data_dir)}, platform::share(made.error())));
  }
  return check_command_status("mount",
                              run_partition_command("mount", {"-t", "ext4", device, data_dir}));
}

}  // namespace

platform::Result<void> prepare_data_partition(const std::filesystem::path& device,
                                              const std::filesystem::path& data_dir,
                                              std::string_view mountinfo) {
  if (auto existing = existing_mount(device, data_dir, mountinfo)) return *existing;
  fsck_changed_file_system = false;
  if (auto checked = check_device(device, mountinfo); !checked) return checked;
  auto present = holds_file_system(device);
  if (!present) return platform::fail(present.error());
  // blkid finds nothing also where one of its reads fails: the probe's own reads decide, and
  // a primary superblock that holds is a file system, checked as one.
  std::optional<DeviceProbe> probe;
  if (!*present) {
    auto probed = probe_device(device);
    if (!probed) return platform::fail(probed.error());
    probe = std::move(*probed);
  }
  if (*present || probe->primary) {
    if (auto repaired = check_and_repair(device); !repaired) return repaired;
  } else {
    auto backup = backup_to_repair_from(device, *probe);
    if (!backup) return platform::fail(backup.error());
    if (*backup) {
      if (auto repaired = repair_from_backup(device, **backup, kNoPrimary); !repaired)
        return repaired;
    } else {
      event(Level::Info, device,
            "no ext2/3/4 filesystem at the primary superblock or at any backup superblock, "
            "formatting the device");
      if (auto made = format(device); !made) return made;
      if (auto checked = preen_then_repair(device); !checked) return checked;
    }
  }
  if (auto mounted = mount_on(device, data_dir); !mounted) return mounted;
  // Before anything uses the store, the next generation build is told to check all of it.
  if (fsck_changed_file_system) return note_file_system_repair(data_dir);
  return {};
}

platform::Result<void> prepare_data_partition(const std::filesystem::path& device,
                                              const std::filesystem::path& data_dir) {
  auto mounts = read_mount_table("/proc/mounts");
  if (!mounts) return platform::fail(PartitionError(Kind::ReadMounts, {}, mounts.error()));
  auto mountinfo = read_mount_table("/proc/self/mountinfo");
  if (!mountinfo) return platform::fail(PartitionError(Kind::ReadMountInfo, {}, mountinfo.error()));
  return prepare_data_partition(device, data_dir, *mountinfo);
}

}  // namespace tep_nix
