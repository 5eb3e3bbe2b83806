// The upgrade command: the resolution stage over the configured servers and `--index`
// references, then a profile change against the chosen base, told as the change report, a
// warning block for packages held back, and the new generation's path.
#pragma once

#include <optional>
#include <string>

#include "platform/core/error.hpp"
#include "tep-nix/src/bin/cli/commands.hpp"

namespace tep_nix::cli {

// Returns the path line for stdout when a generation was built, nothing otherwise. The kept
// block has been written on stderr by then.
platform::Result<std::optional<std::string>> run_upgrade(const Upgrade& c, bool json);

}  // namespace tep_nix::cli
