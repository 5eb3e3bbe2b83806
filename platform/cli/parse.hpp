// The parse of a command line declared as in definition.hpp: the arguments are prepared (values
// marked, "--name=value" split, what is wrong in itself refused), matched to the options and
// positionals (match.hpp), and the values, taken as typed, are checked by the extraction
// afterwards. Help and usage texts come from help.hpp.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "platform/cli/definition.hpp"
#include "platform/cli/extraction.hpp"

namespace platform::cli {

struct Parsed {
  std::size_t command;  // the index of the chosen subcommand in `Program::commands`
  Extraction values;    // the relations and required options are already checked
};

// `argv` holds the process arguments, the program path first. Help, the bare invocation and
// usage errors end as an `Exit`.
std::variant<Parsed, Exit> parse(const Program& program, const std::vector<std::string>& argv);

}  // namespace platform::cli
