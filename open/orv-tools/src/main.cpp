// orv-tools: parse the command line, set up logging, run one subcommand, report its failure.
#include <unistd.h>

#include <string>
#include <type_traits>
#include <vector>

#include "open/orv-tools/src/cli.hpp"
#include "open/orv-tools/src/subcommands.hpp"
#include "open/orv-tools/src/log_setup.hpp"
#include "platform/core/startup.hpp"
#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/logger.hpp"

namespace {

constexpr int kFailureStatus = 1;

// Turns a body that returns nothing into the status 0 and passes its error through unchanged.
platform::Result<int> succeeded(const platform::Result<void>& r) {
  if (!r) return std::unexpected(r.error());
  return 0;
}

// The status the run ends with when the body did its work, or the body's error.
platform::Result<int> dispatch(const orv_tools::ToolCommand& command) {
  using namespace orv_tools;
  // Picks one branch per command. Daemonize and print-env supply their own status; daemonize's is
  // the intermediate process's exit status. Every other command ends with 0 when its body
  // succeeds.
  return std::visit(
      [](const auto& c) -> platform::Result<int> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, CommandCopy>) return succeeded(run_copy(c));
        if constexpr (std::is_same_v<T, CommandWfi>) return succeeded(run_wfi(c.pin));
        if constexpr (std::is_same_v<T, CommandRunAndWatch>) {
          return succeeded(run_and_watch(c.oom_score_adj, c.executable, c.args));
        }
        if constexpr (std::is_same_v<T, CommandNetcat>) {
          return succeeded(run_netcat(c.host, c.port, c.shutdown_network_socket, c.timeout));
        }
        if constexpr (std::is_same_v<T, CommandDaemonize>) return run_daemonize(c.bin, c.args);
        if constexpr (std::is_same_v<T, CommandCreateStockConf>) {
          return succeeded(create_stock_conf(c.stock_config_path));
        }
        if constexpr (std::is_same_v<T, CommandCreateFactoryConf>) {
          return succeeded(create_factory_conf(c.factory_config_path));
        }
        if constexpr (std::is_same_v<T, CommandPrintEnv>) {
          return print_env(c.factory_config_path, c.name);
        }
      },
      command);
}

void report_failure(const platform::Error& error) {
  auto& log = platform::log::text_logger();
  // Under -q the text logger's level is Off, so the failure goes unreported and only
  // kFailureStatus shows it.
  if (log.max_level() == platform::log::Level::Off) return;
  // Values in the messages (paths, names) cannot rewrite the terminal.
  log.error("orv_tools", platform::escape_controls(platform::render_colon_chain(error), true));
}

}  // namespace

int main(int argc, char** argv) {
  platform::prepare_process();
  std::vector<std::string> arguments(argv, argv + argc);
  auto parsed = orv_tools::parse_command_line(arguments);
  // The parser has already decided this run's output and status. Its texts are written as they
  // are, before logging exists, and the process ends with that status.
  if (auto* exit = std::get_if<orv_tools::CliExit>(&parsed)) {
    (void)platform::write_all(STDOUT_FILENO, exit->out);
    (void)platform::write_all(STDERR_FILENO, exit->err);
    return exit->status;
  }
  const auto& args = std::get<orv_tools::Args>(parsed);
  // Must come before dispatch and report_failure, because both write through the loggers installed
  // here.
  orv_tools::init_logging(args.log_to_file, args.quiet, args.verbose);
  auto status = dispatch(args.command);
  if (!status) {
    report_failure(*status.error());
    return kFailureStatus;
  }
  // A successful body's status is the process status, so it is not always 0.
  return *status;
}
