// The error of activating a generation and of the `activate` command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/error.hpp"

namespace tep_nix {

// Fields (paths as display text): ReadDir, EntrypointExecute, ResolveIo, QuarantineTimestamp
// (path; the cause); EntrypointFailed (path, exit code, output summary); EntrypointSignaled
// (path, output summary); EntrypointNotFound (path); NoGeneration (the path that is no generation);
// Quarantine (marker, quarantine name; the OS error); ConsumeMarker (path; the OS error);
// Lock (none; the ProfileBuildError); SyncProfile (the profile directory; the OS error);
// VersionFile (none; the error of reading the version file). The two revert variants have
// constructors of their own:
// they show the nested errors' messages inside their own and expose no cause.
class ActivationError final : public platform::VariantError {
 public:
  enum class Kind {
    ReadDir,
    EntrypointFailed,
    EntrypointSignaled,
    EntrypointExecute,
    EntrypointNotFound,
    NoGeneration,
    ResolveIo,
    QuarantineTimestamp,
    Quarantine,
    ConsumeMarker,
    RevertedAfterFailure,
    RevertFailed,
    Lock,
    SyncProfile,
    VersionFile,
  };

  ActivationError(Kind kind, std::vector<platform::Field> fields,
                  platform::ErrorPtr source = nullptr);
  static ActivationError reverted_after_failure(const ActivationError& original,
                                                std::uint32_t reverted_to);
  static ActivationError revert_failed(const ActivationError& original,
                                       const ActivationError& revert_error);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

}  // namespace tep_nix
