// The error of sizing, realising and checking a package list's store paths with nix-store.
#pragma once

#include <string>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/process/exit_status.hpp"

namespace tep_nix {

// Fields: CheckValidityFailed, RealiseFailed, EstimateFailed, QueryClosureFailed, VerifyFailed
// (none; the I/O error of starting, reading from or waiting for the tool); RepairFailed (store
// path; that I/O error); MissingStorePath (name, store path); EstimateSummaryUnparsed (the
// line); SyncStore (the store directory; the OS error); CheckRecord (none; the
// CheckRecordError, shown as it is). The exited variants and
// UnsubstitutablePaths have constructors of their own.
class RealiseError final : public platform::VariantError {
 public:
  enum class Kind {
    CheckValidityFailed,
    MissingStorePath,
    RealiseFailed,
    RealiseExited,
    EstimateFailed,
    EstimateExited,
    EstimateSummaryUnparsed,
    UnsubstitutablePaths,
    SyncStore,
    QueryClosureFailed,
    QueryClosureExited,
    VerifyFailed,
    VerifyExited,
    RepairFailed,
    RepairExited,
    CheckRecord,
  };

  // For the I/O variants the runner's failure is reduced to its operating-system error.
  RealiseError(Kind kind, std::vector<platform::Field> fields, platform::ErrorPtr io = nullptr);
  // RealiseExited, EstimateExited, QueryClosureExited or VerifyExited: the status, and the
  // messages joined with "; ".
  static RealiseError exited(Kind kind, platform::ExitStatus status,
                             const std::vector<std::string>& messages);
  // The tool's warnings follow the paths in the message: an unreachable binary cache is dropped
  // with a warning, and its paths then have no substituter.
  // RepairExited: the store path, then as `exited`.
  static RealiseError repair_exited(const std::string& store_path, platform::ExitStatus status,
                                    const std::vector<std::string>& messages);
  static RealiseError unsubstitutable_paths(const std::vector<std::string>& paths,
                                            const std::vector<std::string>& warnings = {});

  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

}  // namespace tep_nix
