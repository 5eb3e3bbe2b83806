// tep-nix-cli: parse the command line, set up logging, run one subcommand, report its failure.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <vector>

#include "platform/log/logger.hpp"
#include "tep-log/src/lib/setup.hpp"
#include "tep-nix/src/bin/cli/cli.hpp"
#include "tep-nix/src/bin/cli/dispatch.hpp"
#include "tep-nix/src/bin/cli/report.hpp"

namespace {

constexpr int kPanicStatus = 101;
constexpr int kFailureStatus = 2;

// A fault of the program itself: its message on stderr and status 101, never abort's 134.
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

int run(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  auto parsed = tep_nix::cli::parse_command_line(arguments);
  if (auto* exit = std::get_if<tep_nix::cli::CliExit>(&parsed)) {
    platform::log::write_all(STDOUT_FILENO, exit->out);
    platform::log::write_all(STDERR_FILENO, exit->err);
    return exit->status;
  }
  teplog::LogGuard guard = teplog::set_up_logging();
  auto result = tep_nix::cli::run_command(std::move(std::get<tep_nix::cli::Cli>(parsed)));
  int status = 0;
  if (!result) {
    tep_nix::cli::report_failure(guard, *result.error());
    status = kFailureStatus;
  }
  guard.release();  // after the report, so its record is in the file under the lock
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process();
  try {
    return run(argc, argv);
  } catch (...) {
    on_panic();
  }
}
