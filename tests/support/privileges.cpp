/*
 * Drops the capabilities that let root ignore file permissions. NoPermissionOverride reads the
 * thread's capability sets, clears only the effective ones, and writes back the saved sets in its
 * destructor. without_permission_override runs a body inside such a scope in a forked child and
 * turns the child's fate into an exit code.
 */
#include "tests/support/privileges.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace test_support {
namespace {

// Version 3 describes 64 capability bits across two data structs; pid 0 means the calling thread.
__user_cap_header_struct header() { return {_LINUX_CAPABILITY_VERSION_3, 0}; }

}  // namespace

NoPermissionOverride::NoPermissionOverride() {
  auto h = header();
  if (::syscall(SYS_capget, &h, saved_) != 0) throw std::runtime_error("capget failed");
  __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
  // Permitted and inheritable sets stay as they were, which is what lets the destructor raise the
  // effective ones again.
  dropped[0].effective = dropped[1].effective = 0;
  if (::syscall(SYS_capset, &h, dropped) != 0) throw std::runtime_error("capset failed");
}

NoPermissionOverride::~NoPermissionOverride() {
  auto h = header();
  ::syscall(SYS_capset, &h, saved_);
}

int without_permission_override(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    try {
      NoPermissionOverride dropped;
      ::_exit(body());
    } catch (...) {
      ::_exit(91);
    }
  }
  int status = 0;
  // 92: waiting for the child failed; 93: it was killed by a signal rather than exiting.
  if (::waitpid(pid, &status, 0) != pid) return 92;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 93;
}

}  // namespace test_support
