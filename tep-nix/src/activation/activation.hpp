// Activation: running a generation's `core/activation/entrypoint`, which makes it the running
// software (normally by switching `current`, which this system never writes itself), and
// running the previous generation's entrypoint once when that fails. Everything here happens
// under the profile lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/fs/lock.hpp"
#include "tep-nix/src/activation/activation_error.hpp"
#include "tep-nix/src/profile/quarantine.hpp"
#include "tep-nix/src/profile/selectors.hpp"

namespace tep_nix {

inline constexpr std::string_view kActivationEntrypoint = "core/activation/entrypoint";

// `generation/core/activation/entrypoint`.
std::filesystem::path activation_entrypoint(const std::filesystem::path& generation);

// A regular file with an execute bit, following links; an unreadable status is false.
bool is_executable(const std::filesystem::path& path);

// Both canonical when both resolve, else the paths as given, compared component by component.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Runs one entrypoint with PROFILE_NEW_GENERATION = generation, PROFILE_OLD_GENERATION =
// previous or empty and ACTIVATION_HAS_PROFILE_LOCK = 1, without a time limit.
std::expected<void, ActivationError> run_activation_entrypoint(
    const std::filesystem::path& generation, std::uint32_t number,
    const std::optional<std::filesystem::path>& previous);

// Activates `generation` (number `number`) and, when that fails and another generation was
// current, runs that one's entrypoint once to go back. After an entrypoint that succeeded the
// profile directory is synced (SyncProfile when that fails). Takes the profile lock unless the
// caller passes the one it holds.
std::expected<void, ActivationError> activate_generation(const std::filesystem::path& profile_dir,
                                                         const std::filesystem::path& generation,
                                                         std::uint32_t number,
                                                         const platform::FileLock* held = nullptr);

// True when `profile_dir/name` is a symbolic link; false when absent or when it was something
// else, which is quarantined.
std::expected<bool, ActivationError> check_activation_marker(
    const std::filesystem::path& profile_dir, std::string_view name,
    const WallClock& clock = system_wall_clock);

// The directory `current` names; nullopt when there is no usable `current`.
std::expected<std::optional<std::filesystem::path>, ActivationError> resolve_current_generation(
    const std::filesystem::path& profile_dir);

// The generation the selector names; nullopt only for Current with neither a `current` nor a
// generation. Next needs the marker's name.
std::expected<std::optional<std::filesystem::path>, ActivationError> resolve_generation_target(
    const std::filesystem::path& profile_dir, const GenerationSelector& selector,
    std::optional<std::string_view> marker_name);

struct ActivateOptions {
  std::filesystem::path profile_dir;
  std::optional<GenerationSelector> generation;  // none: Current
  std::filesystem::path orv_version_file;
};

// The `activate` command's work; its three lines go to standard error.
std::expected<void, ActivationError> run_activate_command(const ActivateOptions& options);

}  // namespace tep_nix
