// The one road of every change of the installed software: under the profile lock, settle a
// base manifest, resolve the next package set from it, build a generation when something
// changed (or a base was given), clear the staged next-boot markers, then activate, stage or
// leave the new generation.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tep-nix/src/index/candidates.hpp"
#include "tep-nix/src/manifest/manifest.hpp"
#include "tep-nix/src/progress/progress.hpp"
#include "tep-nix/src/resolve/resolve.hpp"
#include "tep-nix/src/upgrade/generation_build.hpp"
#include "tep-nix/src/upgrade/upgrade_error.hpp"

namespace tep_nix {

// What follows a build: run the activation program, nothing, or stage `next.<version>`.
struct ActivationMode {
  enum class Kind { Activate, NoActivate, NextBoot };
  Kind kind = Kind::Activate;
  std::string firmware_version;  // NextBoot only

  static ActivationMode activate() { return {Kind::Activate, {}}; }
  static ActivationMode no_activate() { return {Kind::NoActivate, {}}; }
  static ActivationMode next_boot(std::string version) {
    return {Kind::NextBoot, std::move(version)};
  }
};

struct PackageChanges {
  std::vector<NamedVersion> added;    // with the requested version
  std::vector<NamedVersion> removed;  // with the installed version
  std::vector<ResolvedChange> changed;
};

struct ProfileChangeOutcome {
  // The new generation after a build; else the one `current` names, or none.
  std::optional<GenerationInfo> generation;
  PackageChanges changes;
  std::vector<NamedVersion> kept;
  // Whether a generation was built: the front end prints a path only then.
  bool built = false;
};

struct ProfileChangeRequest {
  std::filesystem::path profile_dir;
  std::optional<Manifest> base{};            // given: a generation is built even without a change
  const CandidateSet* candidates = nullptr;  // an upgrade's candidates
  std::vector<PackageRequest> requests{};
  std::vector<std::string> removals{};
  HookSettings hooks{};
  ActivationMode mode;
};

std::expected<ProfileChangeOutcome, UpgradeError> apply_profile_change(
    const ProfileChangeRequest& request, UpgradeProgressSink* sink);

// The generation `current` names with its manifest; nullopt without a `current`.
std::expected<std::optional<GenerationInfo>, UpgradeError> read_current_manifest(
    const std::filesystem::path& profile_dir);

}  // namespace tep_nix
