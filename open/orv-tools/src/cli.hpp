// The command line of orv-tools. The parsing stays inside platform/cli; callers see the parsed
// `Args` or the text and status with which the process must end.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "open/orv-tools/src/args.hpp"
#include "platform/cli/extraction.hpp"

namespace orv_tools {

// The end of a run decided by the command line alone: help (status 0, text on stdout), a usage
// error (status 2, message and usage line on stderr), or the bare invocation (status 2, help
// on stderr).
using CliExit = platform::cli::Exit;

// `argv` holds the process arguments, the program path first.
std::variant<Args, CliExit> parse_command_line(const std::vector<std::string>& argv);

}  // namespace orv_tools
