// The error of preparing the data partition and of reading the kernel's mount tables.
#pragma once

#include <string>

#include "platform/core/error.hpp"
#include "platform/process/exit_status.hpp"

namespace tep_nix {

// Fields: NoDataPartition, PartitionMounted (device); CommandFailed (program, cause: the error
// of starting or waiting); CreateMountPoint (path, cause); ReadMounts, ReadMountInfo (cause);
// ForeignMount (mount point, requested, mounted); StatDataPartition (device, cause);
// RivalFileSystems (device, the copies); UnusableSuperblock (device, block, block size).
// CommandExited has a constructor of its own.
class PartitionError final : public platform::VariantError {
 public:
  enum class Kind {
    NoDataPartition,
    CommandFailed,
    CommandExited,
    CreateMountPoint,
    ReadMounts,
    ForeignMount,
    PartitionMounted,
    ReadMountInfo,
    StatDataPartition,
    RivalFileSystems,
    UnusableSuperblock,
  };

  PartitionError(Kind kind, std::vector<platform::Field> fields,
                 platform::ErrorPtr cause = nullptr);
  // `stderr_summary` is already summarised.
  static PartitionError command_exited(std::string program, platform::ExitStatus status,
                                       std::string stderr_summary);

  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

}  // namespace tep_nix
