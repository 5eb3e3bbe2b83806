// Turning a resolved package list into a new numbered generation of the profile: size the plan
// against the store's free space, realise and check the store paths, then build the generation
// under a staging name of the build's own, `<N>-link.<tag>.tmp` (union, hooks, manifest), sync
// and rename it to `<N>-link`. The caller holds the profile lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "tep-nix/src/index/candidates.hpp"
#include "tep-nix/src/manifest/manifest.hpp"
#include "tep-nix/src/profile/profile_errors.hpp"
#include "tep-nix/src/progress/progress.hpp"
#include "tep-nix/src/upgrade/upgrade_error.hpp"

namespace tep_nix {

// How long the dry run that sizes a plan may take before it is killed and the plan goes on
// unsized.
inline constexpr std::chrono::seconds kSizingTimeLimit{120};

struct GenerationInfo {
  std::filesystem::path path;  // the profile directory joined with `<N>-link`
  std::uint32_t number = 0;
  Manifest manifest;
};

// Where the hooks of a new generation are: `hooks_dir` inside it, unless `hooks_override` is
// given.
struct HookSettings {
  std::filesystem::path hooks_dir = "hooks";
  std::optional<std::filesystem::path> hooks_override;
  // The descriptor of the profile lock held by the build (-1: none). The hooks' guardians keep
  // it open, so that after a kill of the build the next one waits for the lock until whatever
  // the hooks started has ended.
  int lock_fd = -1;
};

// The required free space for `unpacked` bytes: a tenth more, saturating.
std::uint64_t required_free_bytes(std::uint64_t unpacked);
// Whether `free` bytes hold a plan of `unpacked` bytes: exactly the required space is enough.
bool plan_fits(std::uint64_t free, std::uint64_t unpacked);

// Sizes, realises, checks and builds. The check also hashes the contents of the closure's
// paths that no generation of the profile holds yet and repairs a damaged one (a WARN names
// it). Reports the phases realizing, verifying and building to the sink (and the realise's own
// calls). `sizing_limit` is kSizingTimeLimit outside tests.
std::expected<GenerationInfo, UpgradeError> realise_and_build_generation(
    const std::filesystem::path& profile_dir, const std::vector<PackageRequest>& packages,
    const HookSettings& hooks, UpgradeProgressSink* sink,
    std::chrono::milliseconds sizing_limit = kSizingTimeLimit);

// The last step alone: builds generation `number` from store paths that are present.
std::expected<GenerationInfo, ProfileBuildError> build_profile_generation(
    const std::filesystem::path& profile_dir, std::uint32_t number,
    const std::vector<PackageRequest>& packages, const HookSettings& hooks);

}  // namespace tep_nix
