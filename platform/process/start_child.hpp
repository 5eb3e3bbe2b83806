// The fork and exec under Command/spawn. Everything the new process needs is prepared before
// the fork, because between fork and exec only async-signal-safe calls are allowed (another
// thread may hold a lock of the allocator at the moment of the fork).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/fs/fd.hpp"

namespace platform {

struct ChildSetup {
  static constexpr int kInherit = -2;
  static constexpr int kDevNull = -1;
  // For descriptors 0, 1 and 2: the descriptor that becomes it, kDevNull or kInherit.
  int streams[3] = {kInherit, kInherit, kInherit};
  const char* cwd = nullptr;          // nullptr: inherited
  char* const* candidates = nullptr;  // paths to try in order, null-terminated
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // Sent to the child when this process ends (0: none); a child whose parent has already
  // ended by the time it is set ends at once.
  int parent_death_signal = 0;
  // The child leads a process group of its own, so that a signal to the group reaches whatever
  // it starts.
  bool own_process_group = false;
};

struct PipePair {
  UniqueFd read, write;
};

// A close-on-exec pipe whose ends are both above the standard descriptors.
Result<PipePair> make_pipe();

// The paths to execute for `program`: itself when it holds a '/', else each directory of this
// process's PATH (default "/bin:/usr/bin"; an empty entry is the working directory) joined
// with it.
std::vector<std::string> executable_candidates(const std::string& program);

// Forks and executes the first candidate that can be executed. The child starts with an empty
// signal mask, SIGPIPE at its default disposition and only descriptors 0 to 2. A failure up to
// and including the exec comes back through a close-on-exec pipe as this call's error (the
// failed child is reaped), never as an exit status.
Result<pid_t> start_child(const ChildSetup& setup);

}  // namespace platform
