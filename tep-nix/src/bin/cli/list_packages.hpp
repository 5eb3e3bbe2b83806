// `list-packages`: the packages of the current generation as a two-column table or as JSON,
// written to stdout in one piece. It takes no lock and never falls back to another generation.
#pragma once

#include <optional>
#include <string>

#include "platform/core/error.hpp"
#include "tep-nix/src/bin/cli/commands.hpp"
#include "tep-nix/src/manifest/manifest.hpp"

namespace tep_nix::cli {

// The text the command writes for `manifest`.
std::string render_package_list(const Manifest& manifest, ListFormat format);

// The text for stdout; the caller writes it in one piece.
platform::Result<std::string> list_packages(const std::optional<Path>& profile_dir,
                                            ListFormat format);

}  // namespace tep_nix::cli
