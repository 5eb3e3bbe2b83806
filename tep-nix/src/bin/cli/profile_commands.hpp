// The four commands that edit a profile directly: build-profile and reset-profile (a profile
// made from a local index alone), add-packages and remove-packages (a change of the current
// or a chosen base). Each returns what goes to stdout: the new generation's path line, or
// nothing when no generation was built.
#pragma once

#include <optional>
#include <string>

#include "platform/core/error.hpp"
#include "tep-nix/src/bin/cli/commands.hpp"
#include "tep-nix/src/manifest/manifest.hpp"
#include "tep-nix/src/profile/generation_manifest.hpp"
#include "tep-nix/src/profile/selectors.hpp"

namespace tep_nix::cli {

// `current`: none (the profile change's own default); `latest`: the newest generation's
// manifest, or an empty one; N: generation N's manifest.
std::expected<std::optional<Manifest>, GenerationError> resolve_generation_selector(
    const Path& profile_dir, const BaseSelector& base);

platform::Result<std::string> build_profile(const BuildProfile& c, bool json);
platform::Result<std::string> reset_profile(const ResetProfile& c, bool json);
platform::Result<std::optional<std::string>> add_packages(const AddPackages& c, bool json);
platform::Result<std::optional<std::string>> remove_packages(const RemovePackages& c, bool json);

}  // namespace tep_nix::cli
