// `copy`: deletes what the source's removal list names, then lays the source's overlay tree
// over the destination, saving what it removes or replaces in a backup that can be applied
// back with `copy`.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "open/orv-tools/src/backup.hpp"
#include "open/orv-tools/src/subcommands.hpp"
#include "open/orv-tools/src/removal_list.hpp"

namespace orv_tools {

// The error of the whole `copy` body. Each variant carries one error and adds no text: its
// message and cause are the carried error's.
class CopyError final : public platform::VariantError {
 public:
  enum class Kind { Io, WalkDir, Glob };
  CopyError(Kind kind, platform::ErrorPtr e);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Reads, checks and compiles the whole list, so that a bad line anywhere stops the copy before
// the first removal; `whole_lines_only` as in read_removal_lines.
std::expected<std::vector<RemovalRule>, CopyError> load_removal_list(
    const std::filesystem::path& file, bool whole_lines_only = false);

// The removal phase: every direct child of DEST/<dir> whose name a rule matches is saved and
// removed; FIFOs, sockets and devices stay.
std::expected<void, CopyError> apply_remove_list(const std::vector<RemovalRule>& rules,
                                                 const std::filesystem::path& dest, Backup& backup);

// The overlay phase: walks the overlay root and applies each entry onto DEST.
std::expected<void, CopyError> apply_overlay(const std::filesystem::path& overlay_root,
                                             const std::filesystem::path& dest, Backup& backup);

// Both phases in order.
std::expected<void, CopyError> run_copy(const std::filesystem::path& overlay_root,
                                        const std::filesystem::path& dest,
                                        const std::optional<std::vector<RemovalRule>>& removal,
                                        Backup& backup);

}  // namespace orv_tools
