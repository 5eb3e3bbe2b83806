// The gc command: prune the profile's generations, then collect the store garbage they no
// longer root, under the profile lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/core/error.hpp"
#include "tep-nix/src/gc/gc_config.hpp"
#include "tep-nix/src/progress/progress.hpp"

namespace tep_nix {

struct GcOptions {
  std::optional<std::filesystem::path> gc_config;  // kDefaultGcConfigPath when absent
  std::filesystem::path profile_dir;
  std::optional<std::uint32_t> keep_generations;
  std::optional<std::uint32_t> keep_days;
  // Replaces the file's list unless empty.
  std::vector<std::uint32_t> protected_generations;
};

// The file's policy with the command's overrides applied.
GcConfig effective_gc_config(GcConfig config, const GcOptions& options);

// Fails with GcConfigError before anything is locked or removed, with GcError::Lock before
// anything is removed, and with GcError::Sweep when the collection fails. A pruning failure is
// logged and the collection still runs. Writes nothing to standard output.
platform::Result<void> run_gc_command(const GcOptions& options, GcProgressSink* sink);

}  // namespace tep_nix
