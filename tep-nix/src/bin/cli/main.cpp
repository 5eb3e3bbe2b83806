// tep-nix-cli: parse the command line, set up logging, run one subcommand, report its failure.
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/core/startup.hpp"
#include "platform/fs/fs.hpp"
#include "tep-log/src/lib/setup.hpp"
#include "tep-nix/src/bin/cli/cli.hpp"
#include "tep-nix/src/bin/cli/dispatch.hpp"
#include "tep-nix/src/bin/cli/report.hpp"

namespace {

constexpr int kFailureStatus = 2;

int run(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  auto parsed = tep_nix::cli::parse_command_line(arguments);
  if (auto* exit = std::get_if<tep_nix::cli::CliExit>(&parsed)) {
    (void)platform::write_all(STDOUT_FILENO, exit->out);
    (void)platform::write_all(STDERR_FILENO, exit->err);
    return exit->status;
  }
  teplog::LogGuard guard = teplog::set_up_logging();
  auto result = tep_nix::cli::run_command(std::move(std::get<tep_nix::cli::Cli>(parsed)));
  int status = result.value_or(kFailureStatus);
  if (!result) tep_nix::cli::report_failure(guard, *result.error());
  guard.release();  // after the report, so its record is in the file under the lock
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  platform::prepare_process();
  try {
    return run(argc, argv);
  } catch (...) {
    platform::exit_on_panic();
  }
}
