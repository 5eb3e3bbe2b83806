// The fork and exec under Command/spawn. Everything the new process needs is prepared before
// the fork, because between fork and exec only async-signal-safe calls are allowed (another
// thread may hold a lock of the allocator at the moment of the fork).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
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
  // When not -1, the child runs under a guardian (see below) that writes the child's raw wait
  // status (an int) to this descriptor once the child has ended.
  int guardian_status_fd = -1;
  // When not -1, a descriptor the guardian keeps open until it ends (the child does not get
  // it): a lock that must stay held until all the guardian ends has ended.
  int guardian_held_fd = -1;
  // Set by start_child: this process's argument text, which the guardian overwrites with its
  // name.
  char* guardian_args = nullptr;
  std::size_t guardian_args_size = 0;
};

// A guardian is a fork of this process (no other program is executed) that starts the child as
// its own and adopts every orphan of the child's tree (it is a child subreaper). It ends the
// child and all it adopted when this process ends, killed or not, or when it receives
// kGuardianEndAll. It leaves when this process sends it kGuardianRelease, and what the child
// left running then lives on. The guardian reaps whatever ends meanwhile, so the only process
// this one reaps is the guardian. It bears a name of its own (kGuardianName, what `ps`, `pkill
// -x` and `killall` see, and as its arguments what `pkill -f` sees), so that a kill of every
// process of this process's name, which ends this one, leaves the guardian to end the child's
// tree. (A kill by the executable's path still reaches it: it runs the program's file.)
inline constexpr int kGuardianRelease = SIGUSR1;
inline constexpr int kGuardianEndAll = SIGTERM;
inline constexpr char kGuardianName[] = "tree-guardian";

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
// failed child is reaped), never as an exit status. The id returned is the guardian's when the
// setup asks for one, else the child's.
Result<pid_t> start_child(const ChildSetup& setup);

}  // namespace platform
