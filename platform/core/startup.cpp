#include "platform/core/startup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace platform {

namespace {

void write_stderr(const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

// Allocates nothing: the exception may be std::bad_alloc, and one thrown here would abort.
[[noreturn]] void exit_on_panic() {
  const char* message = "panic: unknown failure";
  // Holds the exception, and with it the text of its message, until the end.
  std::exception_ptr e = std::current_exception();
  if (e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      message = x.what();
    } catch (...) {
      message = "panic: unknown exception";
    }
  }
  write_stderr(message);
  write_stderr("\n");
  _exit(kPanicStatus);
}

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
  // An ignored SIGCHLD is inherited from the caller and makes the kernel reap children on its
  // own, so every wait for a child run would fail with ECHILD.
  ::signal(SIGCHLD, SIG_DFL);
  std::set_terminate(exit_on_panic);
}

}  // namespace platform
