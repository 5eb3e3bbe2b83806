// Pruning the profile directory: the generations the policy does not protect, and temporary
// entries that an interrupted write left behind. Callers hold the profile lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "platform/core/error.hpp"
#include "tep-nix/src/gc/gc_config.hpp"
#include "tep-nix/src/gc/gc_errors.hpp"
#include "tep-nix/src/profile/quarantine.hpp"

namespace tep_nix {

// Protected: `current`'s generation, every next marker's, the newest, the listed ones, the last
// `keep_generations`, and with `keep_days` those modified after `clock` - keep_days days (all of
// them when the clock cannot be read). Each other generation entry is renamed to its own name
// plus ".tmp" ("004-link" to "004-link.tmp") and then deleted; entries naming the same number
// are each pruned, so an interruption never leaves a
// half-deleted tree under its real name (the next run removes it as a leftover). Every entry
// with the extension "tmp" (any case) is removed, a ".last-gc" file too (uncounted). Returns
// the number of entries removed; a profile directory that does not exist gives 0.
std::expected<std::uint32_t, CleanupError> prune_generations(
    const std::filesystem::path& profile_dir, const GcConfig& config,
    const WallClock& clock = system_wall_clock);

}  // namespace tep_nix
