// The command line of orv-tools. The parser library stays inside cli.cpp; callers see the
// parsed `Args` or the text and status with which the process must end.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "open/orv-tools/src/args.hpp"

namespace orv_tools {

// The end of a run decided by the command line alone: help (status 0, text on stdout), a usage
// error (status 2, message and usage line on stderr), or the bare invocation (status 2, help
// on stderr).
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
};

// `argv` holds the process arguments, the program path first.
std::variant<Args, CliExit> parse_command_line(const std::vector<std::string>& argv);

}  // namespace orv_tools
