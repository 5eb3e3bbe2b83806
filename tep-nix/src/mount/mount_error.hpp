// The error of bind-mounting the persistent store on the Nix mount point.
#pragma once

#include <string>

#include "platform/core/error.hpp"

namespace tep_nix {

// Fields: TargetNotDirectory (target); MkdirTarget (target, cause); ReadMountInfo and
// MountSyscall (cause).
class MountError final : public platform::VariantError {
 public:
  enum class Kind { TargetNotDirectory, MkdirTarget, ReadMountInfo, MountSyscall };

  MountError(Kind kind, std::vector<platform::Field> fields, platform::ErrorPtr cause = nullptr);

  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

}  // namespace tep_nix
