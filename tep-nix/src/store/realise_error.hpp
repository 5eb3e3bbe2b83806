// The error of sizing, realising and checking a package list's store paths with nix-store.
#pragma once

#include <string>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/process/exit_status.hpp"

namespace tep_nix {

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
  };

  // The I/O variants take every failure of starting, reading from or waiting for the tool.
  static RealiseError check_validity_failed(platform::ErrorPtr io);
  static RealiseError missing_store_path(std::string name, std::string store_path);
  static RealiseError realise_failed(platform::ErrorPtr io);
  static RealiseError realise_exited(platform::ExitStatus status, std::vector<std::string> messages);
  static RealiseError estimate_failed(platform::ErrorPtr io);
  static RealiseError estimate_exited(platform::ExitStatus status,
                                      std::vector<std::string> messages);
  static RealiseError estimate_summary_unparsed(std::string line);
  static RealiseError unsubstitutable_paths(std::vector<std::string> paths);

  Kind kind() const { return kind_; }
  std::string debug() const override;

 private:
  RealiseError(Kind kind, const char* variant, std::string message,
               std::vector<platform::DebugField> fields, platform::ErrorPtr cause);
  static RealiseError io(Kind kind, const char* variant, const char* what, platform::ErrorPtr io);
  static RealiseError exited(Kind kind, const char* variant, const char* label,
                             platform::ExitStatus status, std::vector<std::string> messages);

  Kind kind_;
};

}  // namespace tep_nix
