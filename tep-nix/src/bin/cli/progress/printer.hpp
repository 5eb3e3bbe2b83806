// The progress printer: implements the three progress-sink interfaces and writes each event to
// standard error as a throttled human line or as "@tep " followed by one compact JSON object.
// Created per command; may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "tep-nix/src/bin/cli/progress/events.hpp"
#include "tep-nix/src/progress/progress.hpp"

namespace tep_nix::cli {

// The printer's memory between calls; nothing ever resets it within one command.
struct ProgressThrottle {
  std::uint32_t last_gc_count = 0;
  std::uint64_t last_download_bytes = 0;
  std::optional<std::uint8_t> last_percentage;
};

// Receives one whole line, newline included.
using LineWriter = std::function<void(std::string_view)>;

class ProgressPrinter final : public UpgradeProgressSink,
                              public GcProgressSink,
                              public TransferProgressSink {
 public:
  // `writer` defaults to the shared standard error.
  explicit ProgressPrinter(bool json, LineWriter writer = {});

  void emit_progress(const ProgressEvent& event);

  // UpgradeProgressSink
  void phase(Phase phase) override;
  void realization_started(std::uint32_t count) override;
  void realization_finished() override;
  void download(const DownloadProgress& progress) override;
  void gc_progress(std::uint32_t deleted_paths) override;
  void gc_finished(std::uint32_t deleted_paths, std::optional<std::uint64_t> freed_bytes) override;

  // GcProgressSink: 0 = finding roots, 1 = determining liveness; other values show nothing.
  void gc_phase(std::uint32_t phase) override;

  // TransferProgressSink
  void transfer(std::uint64_t received_bytes, std::optional<std::uint64_t> total_bytes) override;
  void finish() override {}

 private:
  bool pass_gc_throttle(const ProgressEvent& event);
  // The human line for the event (without newline), updating the throttle; none to print.
  std::optional<std::string> human_line(const ProgressEvent& event);
  std::optional<std::string> download_line(const DownloadProgress& progress);

  bool json_;
  LineWriter writer_;
  std::mutex mutex_;
  ProgressThrottle throttle_;
};

}  // namespace tep_nix::cli
