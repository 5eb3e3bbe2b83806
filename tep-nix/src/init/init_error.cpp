/*
 * Gives each InitError::Kind its message format, its named fields and its shape through kInitRows,
 * a table indexed by the enumerator's value. It also builds the three variants whose fields are
 * computed rather than passed in. The constructor picks the row by kind and hands the fields and
 * cause to VariantError. The format's {} slots take the fields in order, except where a row
 * numbers them.
 */
#include "tep-nix/src/init/init_error.hpp"

#include <utility>

#include "platform/process/run_error.hpp"
#include "tep-nix/src/init/download.hpp"

namespace tep_nix {

namespace {

using platform::Field;
using platform::Shape;
using platform::VariantRow;

// TarFailed keeps the status twice: its debug form (the named field) and its text for the
// message. PackageFeedTooLarge carries the cap for its message only.
constexpr VariantRow kInitRows[] = {
    {"PackageFeedFetch", "failed to fetch package feed from {}: {}", "url"},
    {"PackageFeedTooLarge", "package feed from {} is too large: {} bytes exceeds the {}-byte cap",
     "url size"},
    {"PackageFeedParse", "invalid package feed JSON from {}: {}", "url"},
    {"InvalidPackageFeed", "invalid package feed from {}: {}", "url"},
    {"MissingPackageFeedEntry", "no package feed entry for ORV version '{}'", "orv_version",
     Shape::Tuple},
    {"DownloadFailed", "tarball download failed: {}"},
    {"DownloadStalled", "download stalled: no data received for {}s", "timeout_secs"},
    {"WriteFailed", "failed to write tarball to disk: {}", "", Shape::Tuple},
    {"StoreAlreadyExists", "initialized store already exists at {}; pass --wipe to replace it",
     "path"},
    {"StagePrepareFailed", "failed to prepare staging path {}: {}", "path"},
    {"LockFailed", "failed to lock {} for store initialization: {}", "path"},
    {"TarballUnavailable", "factory tarball unavailable at {}: {}", "path"},
    {"ExtractionFailed", "tarball extraction failed: {}", "", Shape::Tuple},
    {"TarFailed", "tar exited with {2}: {1}", "status stderr"},
    {"MissingNixSubtree", "factory tarball did not contain a nix subtree at {}", "path"},
    {"PromoteFailed", "failed to promote staged Nix store from {} to {}: {}", "from to"},
    {"SyncFailed", "failed to sync {} to stable storage: {}", "path"},
    {"StoreMounted", "refusing to wipe the store: {} is an active mount", "path"},
    {"MountCheckFailed", "failed to check whether {} is mounted: {}", "path"},
    {"MissingSignature", "package feed entry for ORV version '{}' has no signature", "orv_version",
     Shape::Tuple},
    {"SignatureVerificationFailed", "init tarball signature verification failed: {}"},
    {"InvalidProfilePath",
     "package feed entry for ORV version '{}' has an unusable profile_path '{}': it must be an "
     "absolute path under /nix/ without '.' or '..' components or control characters",
     "orv_version profile_path"},
};
// Ties the row count to the last enumerator, so one row too few or too many fails to compile; the
// order of the rows is not checked and must follow the enum's.
static_assert(std::size(kInitRows) == std::to_underlying(InitError::Kind::InvalidProfilePath) + 1);

}  // namespace

// A null cause stays null; any other cause goes through platform::os_cause before VariantError
// keeps it.
InitError::InitError(Kind kind, std::vector<Field> fields, platform::ErrorPtr cause)
    : VariantError(kInitRows[std::to_underlying(kind)], std::move(fields),
                   cause ? platform::os_cause(cause) : nullptr),
      kind_(kind) {}

// The cap is a third field that fills the message's last slot, while the row names only url and
// size: a size of 16777217 gives "too large: 16777217 bytes exceeds the 16777216-byte cap".
InitError InitError::feed_too_large(std::string url, std::uint64_t size) {
  return InitError(Kind::PackageFeedTooLarge,
                   {std::move(url), Field::number(size), Field::number(kMaxFeedBytes)});
}

InitError InitError::download_stalled() {
  return InitError(Kind::DownloadStalled, {Field::number(kDownloadStallLimit.count())});
}

// The fields go in as the status debug form, then stderr, then the status text. The format's "{2}:
// {1}" puts the text before stderr, so wait status 512 reads "tar exited with exit status: 2:
// ...".
InitError InitError::tar_failed(platform::ExitStatus status, std::string stderr_summary) {
  return InitError(Kind::TarFailed,
                   {Field::raw(status.debug()), std::move(stderr_summary), status.to_string()});
}

}  // namespace tep_nix
