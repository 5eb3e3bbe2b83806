/*
 * Each PartitionError kind maps to one row: a name, a message format and the field names.
 * VariantError builds the message and the debug form from that row and from the fields given at
 * construction. Rows are picked by the enum's underlying value, so their order must follow Kind's
 * order.
 */
#include "tep-nix/src/partition/partition_error.hpp"

#include <utility>

#include "platform/process/run_error.hpp"

namespace tep_nix {

namespace {

using platform::VariantRow;

// CommandExited keeps the status twice: its debug form (the named field) and its text for the
// message.
constexpr VariantRow kPartitionRows[] = {
    {"NoDataPartition", "data partition does not exist or is not a block device: {}", "partition"},
    {"CommandFailed", "failed to run {}: {}", "program"},
    {"CommandExited", "{0} exited with {3}: {2}", "program status stderr"},
    {"CreateMountPoint", "failed to create mount point {}: {}", "path"},
    {"ReadMounts", "failed to read /proc/mounts: {}"},
    {"ForeignMount", "mount point {0} already holds {2}, but {1} was requested",
     "mount_point requested mounted"},
    {"PartitionMounted", "data partition {} is mounted; refusing to fsck or format it",
     "partition"},
    {"ReadMountInfo", "failed to read /proc/self/mountinfo: {}"},
    {"StatDataPartition", "failed to stat data partition {}: {}", "partition"},
    {"RivalFileSystems",
     "data partition {} holds different file systems that look whole, with backup superblocks "
     "at {}; refusing to repair or format it",
     "partition copies"},
    {"UnusableSuperblock",
     "data partition {} shows an ext2/3/4 superblock at block {} ({}-byte blocks) that no "
     "repair can start from; refusing to format it",
     "partition block block_size"},
};
// Ties the row count to the last kind. Adding a kind without its row, or dropping a row, stops the
// build. Reordering rows is not caught.
static_assert(std::size(kPartitionRows) ==
              std::to_underlying(PartitionError::Kind::UnusableSuperblock) + 1);

}  // namespace

// A non-null cause goes through platform::os_cause first. The test expects a Spawn RunError given
// here to surface as its OS error when read back as the source.
PartitionError::PartitionError(Kind kind, std::vector<platform::Field> fields,
                               platform::ErrorPtr cause)
    : VariantError(kPartitionRows[std::to_underlying(kind)], std::move(fields),
                   cause ? platform::os_cause(cause) : nullptr),
      kind_(kind) {}

PartitionError PartitionError::command_exited(std::string program, platform::ExitStatus status,
                                              std::string stderr_summary) {
  // Field order matters. The format uses {0} program, {3} status text and {2} stderr. The row
  // names only the first three fields, so the debug form shows the status as its unquoted raw
  // debug text.
  return PartitionError(Kind::CommandExited,
                        {std::move(program), platform::Field::raw(status.debug()),
                         std::move(stderr_summary), status.to_string()});
}

}  // namespace tep_nix
