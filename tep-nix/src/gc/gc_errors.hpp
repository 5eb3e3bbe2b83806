// The errors of garbage collection: reading gc.json, pruning the profile directory, running
// the store collector, and the gc command that does all three under the profile lock.
#pragma once

#include <cstdint>
#include <string>

#include "platform/core/error.hpp"
#include "platform/process/exit_status.hpp"
#include "tep-nix/src/profile/profile_errors.hpp"

namespace tep_nix {

// Fields: path; the cause is the I/O error (Read) or the JSON error (Parse).
class GcConfigError final : public platform::VariantError {
 public:
  enum class Kind { Read, Parse };
  GcConfigError(Kind kind, std::string path, platform::ErrorPtr source);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

class CleanupError final : public platform::VariantError {
 public:
  enum class Kind { Cleanup, RemovalFailures };
  // A scan or read of the profile directory failed; pruning stopped there.
  static CleanupError cleanup(platform::ErrorPtr io);
  static CleanupError removal_failures(std::uint32_t removed, std::uint32_t attempted,
                                       std::uint32_t failed, std::string first_entry,
                                       platform::ErrorPtr first_error);
  Kind kind() const { return kind_; }
  // The entries removed before the error: RemovalFailures' count, 0 for Cleanup.
  std::uint32_t removed() const { return removed_; }

 private:
  CleanupError(Kind kind, std::vector<platform::Field> fields, platform::ErrorPtr cause,
               std::uint32_t removed);
  Kind kind_;
  std::uint32_t removed_;
};

// NixCommand: the collector could not be started, read or waited for, or exited non-zero.
class SweepError final : public platform::VariantError {
 public:
  // The runner's failure, reduced to its operating-system error.
  static SweepError run_failed(const platform::ErrorPtr& run_error);
  // "nix-collect-garbage exited with {status}: {stderr capture}".
  static SweepError exited(platform::ExitStatus status, std::string_view stderr_capture);

 private:
  explicit SweepError(platform::ErrorPtr io);
};

class GcError final : public platform::VariantError {
 public:
  enum class Kind { Lock, Cleanup, Sweep };
  static GcError lock(ProfileBuildError e);
  static GcError cleanup(CleanupError e);
  static GcError sweep(std::uint32_t removed, SweepError e);
  Kind kind() const { return kind_; }

 private:
  GcError(Kind kind, std::vector<platform::Field> fields, platform::ErrorPtr cause);
  Kind kind_;
};

}  // namespace tep_nix
