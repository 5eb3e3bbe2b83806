// The help and usage texts of a command line declared as in definition.hpp, rendered from the
// declaration alone.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/cli/definition.hpp"

namespace platform::cli {

// The help flag every level of a command line knows.
extern const Opt kHelpFlag;

// One level of a command line as help and usage show it: the program (its global options and
// its subcommands) or one subcommand.
struct Level {
  std::string path;  // "tep-nix-cli" or "tep-nix-cli upgrade"
  std::string_view about;
  std::span<const Opt* const> opts;
  // The program's level only: its subcommands, then the help command.
  std::span<const Command* const> commands = {};
  const Command* help = nullptr;
};

// "Usage: <path> [OPTIONS] <positionals> [SUBCOMMAND]" and a newline.
std::string usage_text(const Level& level);

// The about text, the usage line, then the positionals, the options and the subcommands, each
// under its heading, and a closing blank line.
std::string help_text(const Level& level);

// How messages of the parse name an option: its long name if it has one, else its short one;
// a positional by its name.
std::string_view message_name(const Opt& o);

}  // namespace platform::cli
