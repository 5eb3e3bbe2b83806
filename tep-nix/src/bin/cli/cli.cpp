/*
 * Turns argv into a Cli by running the generic parser over the command table. It then fills the
 * global log format and the chosen subcommand's record from the parsed values. Help, usage errors
 * and refusals recorded while filling the record come back as a CliExit.
 */
#include "tep-nix/src/bin/cli/cli.hpp"

#include "platform/cli/parse.hpp"
#include "tep-nix/src/bin/cli/command_table.hpp"

namespace tep_nix::cli {

std::variant<Cli, CliExit> parse_command_line(const std::vector<std::string>& argv) {
  auto parsed = platform::cli::parse(command_line(), argv);
  if (auto* exit = std::get_if<CliExit>(&parsed)) return *exit;
  auto& [index, values] = std::get<platform::cli::Parsed>(parsed);
  Cli cli;
  cli.log_format = log_format(values);
  cli.command = command_rows()[index]->extract(values);
  if (auto exit = values.refusal()) return *exit;
  return cli;
}

}  // namespace tep_nix::cli
