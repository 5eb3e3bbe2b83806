// Matching the prepared arguments of a command line (parse.cpp) to the options and positionals
// of the program's level and of the chosen subcommand, with the usage errors that only the whole
// line shows: a value missing at its end, a missing subcommand or required argument, arguments
// nothing takes.
#pragma once

#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/cli/definition.hpp"

namespace platform::cli {

// Values are handed to the matcher behind this mark, so that it never reads one as an option, a
// subcommand name or the end of options, nor an empty value as a missing one. Every value is
// marked, so a value that itself begins with the mark loses only the one added here.
inline constexpr char kMark = '\x01';

using Values = std::map<const Opt*, std::vector<std::string>>;

struct Matched {
  Values globals;  // a flag holds one empty value per occurrence
  Values command;  // the chosen subcommand's; values keep their mark
  bool help = false;
};

struct Matching {
  std::span<const Opt* const> globals;
  // The subcommand named in the arguments (by its name, unmarked), or nullptr.
  const Command* command = nullptr;
  // The global options may follow the subcommand name.
  bool globals_after_command = false;
  // A missing required argument of the subcommand is an error of the match.
  bool check_required = false;
};

// What matched, or the message of the usage error. Help asked for anywhere wins over every
// error but a value missing at the end.
std::variant<Matched, std::string> match(const Matching& m, const std::vector<std::string>& args);

}  // namespace platform::cli
