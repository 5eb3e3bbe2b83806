#include "platform/core/startup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>

namespace platform {
namespace {

TEST(Startup, AnEscapingExceptionEndsWithStatus101AndItsMessage) {
  EXPECT_EXIT(
      {
        prepare_process();
        // An exception that nothing handles reaches the terminate handler this way.
        try {
          throw std::runtime_error("BUG: invariant broken");
        } catch (...) {
          std::terminate();
        }
      },
      ::testing::ExitedWithCode(kPanicStatus), "BUG: invariant broken");
}

TEST(Startup, ClosedStandardDescriptorsAreReopenedAndSigpipeIgnored) {
  EXPECT_EXIT(
      {
        ::close(STDIN_FILENO);
        prepare_process();
        struct sigaction sa {};
        ::sigaction(SIGPIPE, nullptr, &sa);
        bool ok = ::fcntl(STDIN_FILENO, F_GETFD) != -1 && sa.sa_handler == SIG_IGN;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Startup, ChildrenCanBeWaitedForWhenTheCallerIgnoredSigchld) {
  EXPECT_EXIT(
      {
        ::signal(SIGCHLD, SIG_IGN);
        prepare_process();
        pid_t pid = ::fork();
        if (pid == 0) _exit(7);
        int status = 0;
        bool ok =
            ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 7;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
