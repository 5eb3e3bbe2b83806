// The declaration of the tep-nix-cli command line: the program with its global option, and one
// row per subcommand, in the order of `Commands`, holding its options and its extraction.
#pragma once

#include <span>

#include "platform/cli/definition.hpp"
#include "platform/cli/extraction.hpp"
#include "tep-nix/src/bin/cli/commands.hpp"

namespace tep_nix::cli {

using Row = platform::cli::Row<Commands>;

std::span<const Row* const> command_rows();
const platform::cli::Program& command_line();

// The value of the global --log-format.
ProgressFormat log_format(platform::cli::Extraction& x);

}  // namespace tep_nix::cli
