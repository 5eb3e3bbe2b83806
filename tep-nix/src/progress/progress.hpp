// The progress interfaces that the store and generation operations report to. The front end's
// printer implements them; every sink is optional for a caller (a null sink reports nothing).
// No operation returns a result or fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tep_nix {

// The step that begins, in this order. finding_roots and determining_liveness are the
// garbage-collection phases (gc_phase 0 and 1); a profile change sends realizing, verifying,
// building and activating.
enum class Phase {
  finding_roots,
  determining_liveness,
  realizing,
  verifying,
  building,
  activating,
  cleaning
};

// One running transfer. `remaining_bytes` is present exactly when `total_bytes` is.
struct ActiveDownload {
  std::optional<std::string> store_path;
  std::optional<std::string> source;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> remaining_bytes;
  std::uint64_t activity_id = 0;

  friend bool operator==(const ActiveDownload&, const ActiveDownload&) = default;
};

// The state of a download. `remaining_bytes` is present exactly when `total_bytes` is; `active`
// is in ascending activity-id order.
struct DownloadProgress {
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> remaining_bytes;
  std::vector<ActiveDownload> active;

  friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};

// Handed to a profile change and passed on to its realise and build steps.
class UpgradeProgressSink {
 public:
  virtual ~UpgradeProgressSink() = default;
  virtual void phase(Phase phase) = 0;
  // The number of distinct store paths about to be realised (at least one).
  virtual void realization_started(std::uint32_t count) = 0;
  // The realise ended successfully.
  virtual void realization_finished() = 0;
  // One call per log line that changed the realise's transfer table.
  virtual void download(const DownloadProgress& progress) = 0;
  virtual void gc_progress(std::uint32_t deleted_paths) = 0;
  virtual void gc_finished(std::uint32_t deleted_paths,
                           std::optional<std::uint64_t> freed_bytes) = 0;
};

// Handed to garbage collection.
class GcProgressSink {
 public:
  virtual ~GcProgressSink() = default;
  // 0 = finding roots, 1 = determining liveness.
  virtual void gc_phase(std::uint32_t phase) = 0;
  virtual void gc_progress(std::uint32_t deleted_paths) = 0;
  virtual void gc_finished(std::uint32_t deleted_paths,
                           std::optional<std::uint64_t> freed_bytes) = 0;
};

// Handed to store initialisation for the download of an init tarball.
class TransferProgressSink {
 public:
  virtual ~TransferProgressSink() = default;
  // The running total of received bytes after each body chunk, and the total when known.
  virtual void transfer(std::uint64_t received_bytes, std::optional<std::uint64_t> total_bytes) = 0;
  // The tarball arrived whole and its signature was checked.
  virtual void finish() = 0;
};

}  // namespace tep_nix
