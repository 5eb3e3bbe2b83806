#include "platform/core/startup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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

// Uses the heap up to its last small block and lets the failure escape, so that the handler
// finds no memory either.
[[noreturn]] void run_out_of_memory() {
  unsigned long pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  if (pages == 0) _exit(2);
  rlimit limit{};
  limit.rlim_cur = pages * static_cast<unsigned long>(::sysconf(_SC_PAGESIZE)) + (4 << 20);
  limit.rlim_max = RLIM_INFINITY;
  if (::setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
  struct Block {
    Block* next;
    char filler[24];
  };
  Block* held = nullptr;
  try {
    for (;;) held = new Block{held, {}};
  } catch (...) {
    std::terminate();
  }
}

// Whether a limit on the address space holds here: a user-mode emulator (the armhf tests run
// under one) keeps the guest's limit to itself, and the heap would then fill the whole 32-bit
// address space before anything fails.
bool address_space_limit_holds() {
  pid_t pid = ::fork();
  if (pid == 0) {
    rlimit limit{64u << 20, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) _exit(1);
    void* p = ::mmap(nullptr, 256u << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
    _exit(p == MAP_FAILED ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TEST(Startup, RunningOutOfMemoryEndsWithStatus101AndItsMessage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer needs more address space than the limit leaves";
#endif
  if (!address_space_limit_holds()) GTEST_SKIP() << "address-space limits are not enforced here";
  EXPECT_EXIT(
      {
        prepare_process();
        run_out_of_memory();
      },
      ::testing::ExitedWithCode(kPanicStatus), "std::bad_alloc");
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
