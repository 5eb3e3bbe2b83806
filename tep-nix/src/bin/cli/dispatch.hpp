// The one place where a parsed command line becomes work: runs exactly one subcommand and
// returns the status the process ends with when it did its work (0 unless the command decides
// another), or one error value, which the entry reports. Errors of the called services
// pass unchanged, with no context of the dispatcher's own.
#pragma once

#include "platform/core/error.hpp"
#include "tep-nix/src/bin/cli/commands.hpp"

namespace tep_nix::cli {

platform::Result<int> run_command(Cli cli);

}  // namespace tep_nix::cli
