// The parse of a command line declared as in definition.hpp. The parser library is used only in
// parse.cpp: it matches arguments to options, renders help and usage and reports the usage
// errors it finds; every value is taken as typed and checked by the extraction afterwards,
// because the library reads "010" and "0x10" as numbers, lets a value-taking option swallow the
// next option, takes an empty "--name=" as a request for the next argument and lets flags take
// values.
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
