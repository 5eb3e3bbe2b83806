// The command line of tep-nix-cli: 15 subcommands and the global --log-format. The parse runs
// before logging; a usage error or a help request ends the run with the text and status here.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "platform/cli/extraction.hpp"
#include "tep-nix/src/bin/cli/commands.hpp"

namespace tep_nix::cli {

// What to print and the exit status when the parse ends the run: 0 for help on stdout, 2 for a
// usage error (or a bare invocation) on stderr.
using CliExit = platform::cli::Exit;

// `argv` includes the program name.
std::variant<Cli, CliExit> parse_command_line(const std::vector<std::string>& argv);

}  // namespace tep_nix::cli
