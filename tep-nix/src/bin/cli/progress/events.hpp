// The progress events that the printer shows: one per call of a progress-sink operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "tep-nix/src/progress/progress.hpp"

namespace tep_nix::cli {

enum class GcPhase { FindingRoots, DeterminingLiveness };

namespace event {
struct Phase {
  tep_nix::Phase phase;
};
struct RealizationStarted {
  std::uint32_t total_paths = 0;
};
// Refers to the caller's record for the length of one call.
struct Download {
  const DownloadProgress* progress = nullptr;
};
struct RealizationFinished {};
struct GcPhase {
  cli::GcPhase phase;
};
struct GcProgress {
  std::uint32_t deleted_paths = 0;
};
struct GcFinished {
  std::uint32_t deleted_paths = 0;
  std::optional<std::uint64_t> freed_bytes;
};
}  // namespace event

using ProgressEvent =
    std::variant<event::Phase, event::RealizationStarted, event::Download,
                 event::RealizationFinished, event::GcPhase, event::GcProgress, event::GcFinished>;

// "realizing", "finding_roots", ...: the names of JSON objects and human lines alike.
std::string_view phase_name(tep_nix::Phase phase);
std::string_view gc_phase_name(GcPhase phase);

// "@tep " is not included; no newline.
std::string json_object(const ProgressEvent& event);

// Bytes as megabytes (10^6) with one decimal, ties to even: 2,500,000 -> "2.5".
std::string format_mb(std::uint64_t bytes);

// downloaded / total as a whole percentage, halves away from zero, at most 100; 100 for a
// total of zero.
std::uint8_t download_percentage(std::uint64_t downloaded, std::uint64_t total);

}  // namespace tep_nix::cli
