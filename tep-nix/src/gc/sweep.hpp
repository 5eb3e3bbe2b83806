// The store collection: nix-collect-garbage, its output turned into progress events.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "tep-nix/src/gc/gc_errors.hpp"
#include "tep-nix/src/progress/progress.hpp"

namespace tep_nix {

// The collector's closing line "N store paths deleted, X freed".
struct GcSweepSummary {
  std::uint32_t deleted = 0;
  std::optional<std::uint64_t> freed_bytes;

  friend bool operator==(const GcSweepSummary&, const GcSweepSummary&) = default;
};

// The summary that a trimmed output line holds; nullopt when the line is none or its count is
// not a number. A freed part that cannot be read leaves `freed_bytes` absent.
std::optional<GcSweepSummary> parse_sweep_summary(std::string_view line);

// Runs nix-collect-garbage (found through PATH) and reports its phases, each deleted path and
// the summary to `sink` when there is one. The summary is read from both output streams: the
// collector prints it on standard output.
std::expected<void, SweepError> collect_store_garbage(GcProgressSink* sink);

}  // namespace tep_nix
