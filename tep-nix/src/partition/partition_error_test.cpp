/*
 * Builds one PartitionError of each kind and checks its message and debug form against fixed text,
 * then checks which errors keep a source. Text fields show quoted and escaped in debug forms,
 * while raw and number fields show unquoted; a cause is appended after the named fields as source.
 */
#include "tep-nix/src/partition/partition_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/process/run_error.hpp"

namespace tep_nix {
namespace {

using platform::share;
using Kind = PartitionError::Kind;

// The debug form of OsError(ENOENT), as it appears after "source:" in each expected debug string.
const std::string kNoEntry =
    "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }";

// Holds a reference, so a Case must not outlive the errors array it points into.
struct Case {
  const platform::Error& error;
  std::string message;
  std::string debug;
};

void check(const Case& c) {
  EXPECT_EQ(c.error.message(), c.message);
  EXPECT_EQ(c.error.debug(), c.debug);
}

TEST(PartitionError, MessagesAndDebugForms) {
  // ENOENT is errno 2, which is why kNoEntry and nf both show code 2.
  auto os = share(platform::OsError(ENOENT));
  // A failure to start a tool is reduced to its operating-system error.
  auto spawn = share(platform::RunError(platform::RunError::Kind::Spawn, {"blkid"}, os));
  // Listed in Kind order, so errors[i] is the kind with underlying value i. The status 8 << 8 is a
  // wait status for exit code 8, shown as 2048 in its debug form.
  PartitionError errors[] = {
      PartitionError(Kind::NoDataPartition, {"/dev/x"}),
      PartitionError(Kind::CommandFailed, {"blkid"}, spawn),
      PartitionError::command_exited("e2fsck", platform::ExitStatus(8 << 8), "bad\n"),
      PartitionError(Kind::CreateMountPoint, {"/mnt/data"}, os),
      PartitionError(Kind::ReadMounts, {}, os),
      PartitionError(Kind::ForeignMount, {"/mnt/data", "/dev/x", "tmpfs"}),
      PartitionError(Kind::PartitionMounted, {"/dev/x"}),
      PartitionError(Kind::ReadMountInfo, {}, os),
      PartitionError(Kind::StatDataPartition, {"/dev/x"}, os),
      PartitionError(Kind::RivalFileSystems,
                     {"/dev/x", "32768 (4096-byte blocks), 8193 (1024-byte blocks)"}),
      PartitionError(Kind::UnusableSuperblock,
                     {"/dev/x", platform::Field::number(8193), platform::Field::number(1024)}),
  };
  // The message of the ENOENT cause, which each kind given a cause appends after its own text.
  const std::string nf = "No such file or directory (os error 2)";
  // The line feed in the stderr summary shows escaped as backslash-n in the message as well as in
  // the debug form.
  const Case cases[] = {
      {errors[0], "data partition does not exist or is not a block device: /dev/x",
       "NoDataPartition { partition: \"/dev/x\" }"},
      {errors[1], "failed to run blkid: " + nf,
       "CommandFailed { program: \"blkid\", source: " + kNoEntry + " }"},
      {errors[2], "e2fsck exited with exit status: 8: bad\\n",
       "CommandExited { program: \"e2fsck\", status: ExitStatus(unix_wait_status(2048)), "
       "stderr: \"bad\\n\" }"},
      {errors[3], "failed to create mount point /mnt/data: " + nf,
       "CreateMountPoint { path: \"/mnt/data\", source: " + kNoEntry + " }"},
      {errors[4], "failed to read /proc/mounts: " + nf, "ReadMounts { source: " + kNoEntry + " }"},
      {errors[5], "mount point /mnt/data already holds tmpfs, but /dev/x was requested",
       "ForeignMount { mount_point: \"/mnt/data\", requested: \"/dev/x\", mounted: \"tmpfs\" }"},
      {errors[6], "data partition /dev/x is mounted; refusing to fsck or format it",
       "PartitionMounted { partition: \"/dev/x\" }"},
      {errors[7], "failed to read /proc/self/mountinfo: " + nf,
       "ReadMountInfo { source: " + kNoEntry + " }"},
      {errors[8], "failed to stat data partition /dev/x: " + nf,
       "StatDataPartition { partition: \"/dev/x\", source: " + kNoEntry + " }"},
      {errors[9],
       "data partition /dev/x holds different file systems that look whole, with backup "
       "superblocks at 32768 (4096-byte blocks), 8193 (1024-byte blocks); refusing to repair "
       "or format it",
       "RivalFileSystems { partition: \"/dev/x\", copies: \"32768 (4096-byte blocks), 8193 "
       "(1024-byte blocks)\" }"},
      {errors[10],
       "data partition /dev/x shows an ext2/3/4 superblock at block 8193 (1024-byte blocks) "
       "that no repair can start from; refusing to format it",
       "UnusableSuperblock { partition: \"/dev/x\", block: 8193, block_size: 1024 }"},
  };
  for (const auto& c : cases) check(c);
  // The CommandFailed error built on a Spawn RunError reports the OS error itself as its source.
  EXPECT_EQ(errors[1].source(), os.get());
  // command_exited attaches no cause.
  EXPECT_EQ(errors[2].source(), nullptr);
}

}  // namespace
}  // namespace tep_nix
