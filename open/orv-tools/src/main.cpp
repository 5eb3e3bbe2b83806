// orv-tools: parse the command line, set up logging, run one subcommand, report its failure.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <type_traits>
#include <vector>

#include "open/orv-tools/src/cli.hpp"
#include "open/orv-tools/src/commands.hpp"
#include "open/orv-tools/src/log_setup.hpp"
#include "platform/log/logger.hpp"

namespace {

constexpr int kPanicStatus = 101;

[[noreturn]] void on_panic() {
  std::string message = "panic: unknown failure";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      message = x.what();
    } catch (...) {
      message = "panic: unknown exception";
    }
  }
  message.push_back('\n');
  platform::log::write_all(STDERR_FILENO, message);
  _exit(kPanicStatus);
}

// Descriptors 0 to 2 must exist, so that no file opened later takes their place; a write to
// a closed pipe must be an error, not a signal.
void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int opened = ::open("/dev/null", O_RDWR);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::set_terminate(on_panic);
}

platform::Result<void> dispatch(const orv_tools::ToolCommand& command) {
  using namespace orv_tools;
  return std::visit(
      [](const auto& c) -> platform::Result<void> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, CommandCopy>) return run_copy(c);
        if constexpr (std::is_same_v<T, CommandWfi>) return run_wfi(c.pin);
        if constexpr (std::is_same_v<T, CommandRunAndWatch>) {
          return run_and_watch(c.oom_score_adj, c.executable, c.args);
        }
        if constexpr (std::is_same_v<T, CommandNetcat>) {
          return run_netcat(c.host, c.port, c.shutdown_network_socket, c.timeout);
        }
        if constexpr (std::is_same_v<T, CommandDaemonize>) return run_daemonize(c.bin, c.args);
        if constexpr (std::is_same_v<T, CommandCreateStockConf>) {
          return create_stock_conf(c.stock_config_path);
        }
        if constexpr (std::is_same_v<T, CommandCreateFactoryConf>) {
          return create_factory_conf(c.factory_config_path);
        }
        if constexpr (std::is_same_v<T, CommandPrintEnv>) {
          return print_env(c.factory_config_path, c.name);
        }
      },
      command);
}

void report_failure(const platform::Error& error) {
  auto& log = platform::log::text_logger();
  if (log.max_level() == platform::log::Level::Off) return;
  log.error("orv_tools", platform::render_colon_chain(error));
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process();
  std::vector<std::string> arguments(argv, argv + argc);
  auto parsed = orv_tools::parse_command_line(arguments);
  if (auto* exit = std::get_if<orv_tools::CliExit>(&parsed)) {
    platform::log::write_all(STDOUT_FILENO, exit->out);
    platform::log::write_all(STDERR_FILENO, exit->err);
    return exit->status;
  }
  const auto& args = std::get<orv_tools::Args>(parsed);
  orv_tools::init_logging(args.log_to_file, args.quiet, args.verbose);
  auto result = dispatch(args.command);
  if (result) return 0;
  report_failure(*result.error());
  return 1;
}
