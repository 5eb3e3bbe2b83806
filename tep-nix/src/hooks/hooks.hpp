// The hook programs of a new generation: executables in its hooks directory, run once each in
// name order while the generation is built, before its manifest is written and it takes its
// final name. Every entry is checked before the first hook runs; the first failure ends the run.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/command.hpp"
#include "tep-nix/src/profile/profile_errors.hpp"

namespace tep_nix {

inline constexpr std::string_view kNewGenerationVariable = "PROFILE_NEW_GENERATION";

struct HookEntry {
  std::string name;  // valid UTF-8
  std::filesystem::path path;
};

// Every entry of `dir` must be (or link to) a regular file with an execute bit and have a UTF-8
// name; the first that is not, in directory order, is the error. Sorted bytewise by name.
std::expected<std::vector<HookEntry>, HookListError> list_hook_executables(
    const std::filesystem::path& dir);

// Runs the hooks of `override_dir`, else of `generation_dir/hooks_dir_name`, each with
// PROFILE_NEW_GENERATION set to `generation_dir`. A hooks directory that does not exist means
// no hooks; one that cannot be examined otherwise is a listing error. Whatever a hook starts
// ends with this program, and what the hooks leave running is held by `leftovers`: the build
// lets it go once the generation has its final name, and ends it otherwise (a failed hook
// included) before the failure is reported.
std::expected<void, HookError> run_generation_hooks(
    const std::filesystem::path& generation_dir, const std::filesystem::path& hooks_dir_name,
    const std::optional<std::filesystem::path>& override_dir, platform::TreeKeeper& leftovers);

}  // namespace tep_nix
