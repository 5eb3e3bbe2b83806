/*
 * Runs outside tools for tests and finds processes by name. run_command forks a child whose
 * standard output goes into a pipe, optionally changes its directory, and execs the command from
 * PATH; the parent reads the pipe to its end and then reaps the child. have_tool is run_command on
 * a shell lookup. kill_every_process_named walks /proc on its own, without starting any process.
 */
#include "tests/support/command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace test_support {

CommandResult run_command(const std::vector<std::string>& argv,
                          const std::optional<std::string>& cwd) {
  CommandResult result;
  int pipe_fds[2];
  // Both ends are close-on-exec; the dup2 copy on descriptor 1 is not, so the exec'd program keeps
  // only its stdout. When the pipe cannot be made, the result keeps status -1 and empty output.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    // 127 stands for a failed chdir or exec, the same code a shell gives for a command it cannot
    // find.
    if (cwd && ::chdir(cwd->c_str()) != 0) ::_exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  char buffer[4096];
  for (;;) {
    // The parent closed its write end, so read returns 0 once the child and every process that
    // inherited its stdout have closed it.
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      result.out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // After a signal the status stays -1.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

bool have_tool(const std::string& tool) {
  // The tool name reaches the shell as $0 and is expanded inside quotes, so it is never parsed as
  // shell code.
  return run_command({"sh", "-c", "command -v \"$0\" >/dev/null", tool}).status == 0;
}

int kill_every_process_named(const std::string& name) {
  int sent = 0;
  std::error_code ec;
  // If /proc cannot be opened, the iterator is already at its end and the count is 0.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    // A process that has gone, or whose kill fails, is not counted.
    if (std::getline(comm, line) && line == name &&
        ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL) == 0)
      ++sent;
  }
  return sent;
}

}  // namespace test_support
