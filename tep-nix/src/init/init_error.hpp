// The error of store initialisation.
#pragma once

#include <string>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/process/exit_status.hpp"

namespace tep_nix {

// Fields: PackageFeedFetch, PackageFeedParse, InvalidPackageFeed (url; cause);
// MissingPackageFeedEntry, MissingSignature (firmware version); DownloadFailed, WriteFailed,
// ExtractionFailed, SignatureVerificationFailed (cause); StoreAlreadyExists, MissingNixSubtree,
// StoreMounted (path); StagePrepareFailed, LockFailed, TarballUnavailable, SyncFailed,
// MountCheckFailed (path; cause); PromoteFailed (from, to; cause); InvalidProfilePath (firmware
// version, the escaped path). PackageFeedTooLarge, DownloadStalled and TarFailed have constructors
// of their own.
class InitError final : public platform::VariantError {
 public:
  enum class Kind {
    PackageFeedFetch,
    PackageFeedTooLarge,
    PackageFeedParse,
    InvalidPackageFeed,
    MissingPackageFeedEntry,
    DownloadFailed,
    DownloadStalled,
    WriteFailed,
    StoreAlreadyExists,
    StagePrepareFailed,
    LockFailed,
    TarballUnavailable,
    ExtractionFailed,
    TarFailed,
    MissingNixSubtree,
    PromoteFailed,
    SyncFailed,
    StoreMounted,
    MountCheckFailed,
    MissingSignature,
    SignatureVerificationFailed,
    InvalidProfilePath,
  };

  InitError(Kind kind, std::vector<platform::Field> fields, platform::ErrorPtr cause = nullptr);
  static InitError feed_too_large(std::string url, std::uint64_t size);
  static InitError download_stalled();
  // `stderr_summary` is already summarised.
  static InitError tar_failed(platform::ExitStatus status, std::string stderr_summary);

  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

}  // namespace tep_nix
