/*
 * Installs a Nix store from a tarball into a data directory by way of two sibling staging names,
 * and clears what an interrupted run left behind. extract_and_promote_store calls prepare, which
 * refuses an existing `nix` or discards it when `wipe` is set, then recreates an empty `nix.tmp`.
 * It then calls extract_and_promote, which untars into `nix.tmp`, checks that the extracted `nix`
 * is a real directory, syncs it, renames it to `nix` and fsyncs the data directory. `nix.tmp` is
 * removed afterwards whatever the outcome. store_staging_present and remove_stale_store_staging
 * walk the same two names in kStagingNames, so a caller can detect and clear leftovers before a
 * new run.
 */
#include "tep-nix/src/init/staging.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/logger.hpp"
#include "platform/process/capture.hpp"
#include "platform/process/runner.hpp"

namespace tep_nix {

namespace {

using Kind = InitError::Kind;
using Path = std::filesystem::path;

constexpr std::string_view kLogTarget = "tep_nix::store";
// The order is the removal order (`nix.tmp` first, then `nix.wiped`), and these spellings must
// match the literals used in prepare and extract_and_promote.
constexpr const char* kStagingNames[] = {"nix.tmp", "nix.wiped"};

std::string shown(const Path& p) { return platform::display_path(p); }

InitError os_failure(Kind kind, const Path& p, const platform::OsError& e) {
  return InitError(kind, {shown(p)}, platform::share(e));
}

// Moves an existing store aside and deletes it; the data directory is synced in between, so
// that a power cut leaves either the old store or nothing under its name.
std::expected<void, InitError> discard_store(const Path& store, const Path& wiped,
                                             const Path& data_dir) {
  // A `nix.wiped` left by an earlier interrupted discard is cleared first, so the rename below
  // does not find that name already taken.
  if (auto r = remove_path_if_exists(wiped); !r)
    return std::unexpected(os_failure(Kind::StagePrepareFailed, wiped, r.error()));
  if (auto r = platform::rename_path(store, wiped); !r)
    return std::unexpected(os_failure(Kind::StagePrepareFailed, store, r.error()));
  // The rename is made durable before deletion starts. A crash during the long recursive delete
  // therefore leaves only `nix.wiped`, which store_staging_present reports, and never a
  // half-deleted tree under `nix`.
  if (auto r = platform::fsync_path(data_dir); !r)
    return std::unexpected(os_failure(Kind::SyncFailed, data_dir, r.error()));
  if (auto r = remove_path_if_exists(wiped); !r)
    return std::unexpected(os_failure(Kind::StagePrepareFailed, wiped, r.error()));
  return {};
}

std::expected<void, InitError> prepare(const Path& data_dir, bool wipe) {
  const Path store = data_dir / "nix";
  const Path staging = data_dir / "nix.tmp";
  // The lstat form does not follow a link, so a link named `nix` also counts as an existing store.
  // An error means the name could not be inspected; a value that tests true means something is
  // there.
  auto existing = platform::maybe_lstat(store);
  if (!existing)
    return std::unexpected(os_failure(Kind::StagePrepareFailed, store, existing.error()));
  if (*existing && !wipe)
    return std::unexpected(InitError(Kind::StoreAlreadyExists, {shown(store)}));
  if (*existing) {
    if (auto r = discard_store(store, data_dir / "nix.wiped", data_dir); !r) return r;
  }
  // This runs after the discard and before staging, so a first run on a data directory that does
  // not exist yet still works.
  if (auto r = platform::create_dir_all(data_dir, 0777); !r)
    return std::unexpected(os_failure(Kind::StagePrepareFailed, data_dir, r.error()));
  // A `nix.tmp` from an earlier run is removed, so tar extracts into an empty directory and the
  // later check sees only this archive's `nix`.
  if (auto r = remove_path_if_exists(staging); !r)
    return std::unexpected(os_failure(Kind::StagePrepareFailed, staging, r.error()));
  if (auto r = platform::make_dir(staging, 0777); !r)
    return std::unexpected(os_failure(Kind::StagePrepareFailed, staging, r.error()));
  return {};
}

// The archive comes from outside: its member names can make tar write any amount of complaint,
// so only the bounded captures are kept.
std::expected<void, InitError> run_tar(const Path& tarball, const Path& staging) {
  auto run = platform::run_command_captured(
      platform::Command("tar")
          .args({"xzf", tarball.string(), "-C", staging.string()})
          .end_with_parent());
  // Failing to start or run tar at all is ExtractionFailed with the process error as cause. A tar
  // that ran but exited unsuccessfully is reported through tar_failed with a summary of its
  // stderr.
  if (!run) return std::unexpected(InitError(Kind::ExtractionFailed, {}, run.error()));
  if (!run->status.success())
    return std::unexpected(
        InitError::tar_failed(run->status, platform::summarize_command_output(run->err.bytes)));
  return {};
}

// Only a real directory is installed: a top-level `nix` that is a link would make the store a
// link to wherever the archive pointed it.
std::expected<void, InitError> check_nix_subtree(const Path& extracted) {
  auto st = platform::lstat_path(extracted);
  // A failed lstat, for example an archive with no top-level `nix`, is reported the same way as a
  // non-directory.
  if (!st || !S_ISDIR(st->st_mode))
    return std::unexpected(InitError(Kind::MissingNixSubtree, {shown(extracted)}));
  return {};
}

std::expected<void, InitError> extract_and_promote(const Path& tarball, const Path& data_dir) {
  const Path staging = data_dir / "nix.tmp";
  const Path extracted = staging / "nix";
  const Path store = data_dir / "nix";
  if (auto r = run_tar(tarball, staging); !r) return r;
  if (auto r = check_nix_subtree(extracted); !r) return r;
  // The extracted content is synced before the rename, so that the name `nix` is not made to point
  // at files that a power cut could still lose.
  if (auto r = platform::sync_path(staging); !r)
    return std::unexpected(os_failure(Kind::SyncFailed, staging, r.error()));
  // Both names lie under the data directory, so promotion is a single rename, and `nix` either
  // appears complete or not at all.
  if (auto r = platform::rename_path(extracted, store); !r)
    return std::unexpected(InitError(Kind::PromoteFailed, {shown(extracted), shown(store)},
                                     platform::share(r.error())));
  // This makes the new `nix` entry itself durable; without it the rename could be lost even though
  // the content was synced.
  if (auto r = platform::fsync_path(data_dir); !r)
    return std::unexpected(os_failure(Kind::SyncFailed, data_dir, r.error()));
  return {};
}

}  // namespace

std::expected<void, platform::OsError> remove_path_if_exists(const Path& p) {
  auto r = platform::remove_path_any(p);
  // Only ENOENT is turned into success; every other error is passed back unchanged.
  if (!r && r.error().code() == ENOENT) return {};
  return r;
}

bool store_staging_present(const Path& data_dir) {
  for (const char* name : kStagingNames) {
    auto st = platform::maybe_lstat(data_dir / name);
    // An lstat error counts as present, so the caller goes on to the removal, whose error then
    // says why the name could not be inspected.
    if (!st || *st) return true;
  }
  return false;
}

// The first failure stops the loop, so when `nix.tmp` cannot be removed `nix.wiped` is not tried.
std::expected<void, InitError> remove_stale_store_staging(const Path& data_dir) {
  for (const char* name : kStagingNames) {
    if (auto r = remove_path_if_exists(data_dir / name); !r)
      return std::unexpected(os_failure(Kind::StagePrepareFailed, data_dir / name, r.error()));
  }
  return {};
}

std::expected<void, InitError> extract_and_promote_store(const Path& tarball, const Path& data_dir,
                                                         bool wipe) {
  // A prepare failure returns at once, with no cleanup attempt.
  if (auto r = prepare(data_dir, wipe); !r) return r;
  auto done = extract_and_promote(tarball, data_dir);
  const Path staging = data_dir / "nix.tmp";
  // Cleanup runs whether or not promotion succeeded. A cleanup failure is only logged, and only
  // after a success; after a failure the promotion error is returned and the cleanup error is
  // dropped.
  auto cleaned = remove_path_if_exists(staging);
  if (done && !cleaned) {
    platform::log::text_logger().warn(
        kLogTarget,
        "failed to remove staging directory " + shown(staging) + ": " + cleaned.error().message());
  }
  return done;
}

}  // namespace tep_nix
