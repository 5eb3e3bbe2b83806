#include "platform/process/start_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/fs/fs.hpp"

namespace platform {

namespace {

// Descriptors 0 to 2 are the child's standard streams; a pipe end that landed there (because
// this process runs with one of them closed) would be overwritten by another dup2 in the child.
Result<UniqueFd> above_stdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  auto moved = dup_fd(fd.get(), 3);
  if (!moved) return fail(moved.error());
  return std::move(*moved);
}

// Blocks every signal for the lifetime of the guard, so that no handler of ours runs in the
// child between fork and exec.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// Closes every descriptor from `low` up to and including `high`.
void close_range_of(int low, int high, int max_fd) {
  if (low > high) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(low), static_cast<unsigned>(high), 0) == 0)
    return;
#endif
  // Kernels before 5.9 have no close_range.
  for (int fd = low; fd <= high && fd < max_fd; ++fd) ::close(fd);
}

// Runs in the child: async-signal-safe calls only. Returns only on failure, with the errno.
int exec_in_child(const ChildSetup& s, pid_t parent, int report_fd, int max_fd) {
  if (s.own_process_group && ::setpgid(0, 0) != 0) return errno;
  if (s.parent_death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, s.parent_death_signal) != 0) return errno;
    // The parent may have ended before the signal was asked for.
    if (::getppid() != parent) ::_exit(127);
  }
  for (int target = 0; target < 3; ++target) {
    int from = s.streams[target];
    if (from == ChildSetup::kInherit) continue;
    if (from == ChildSetup::kDevNull) {
      int fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0) return errno;
      if (fd != target && (::dup2(fd, target) < 0 || ::close(fd) < 0)) return errno;
    } else if (::dup2(from, target) < 0) {
      return errno;
    }
  }
  if (s.cwd && ::chdir(s.cwd) != 0) return errno;
  // Everything we open is close-on-exec already; this also keeps out a descriptor that some
  // library opened without the flag.
  close_range_of(3, report_fd - 1, max_fd);
  close_range_of(report_fd + 1, INT32_MAX, max_fd);

  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // Ignored signals and the blocked mask survive exec; a child must not inherit ours.
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  // As a PATH search does: a candidate that is not there is skipped, one that exists but may
  // not be executed is remembered, any other failure ends the search.
  int result = ENOENT;
  bool denied = false;
  for (char* const* path = s.candidates; *path; ++path) {
    ::execve(*path, s.argv, s.envp);
    int e = errno;
    if (e == EACCES) {
      denied = true;
    } else if (e != ENOENT && e != ENOTDIR && e != ESTALE && e != ENODEV && e != ETIMEDOUT) {
      return e;
    }
    result = e;
  }
  return denied ? EACCES : result;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<PipePair> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(OsError(errno));
  UniqueFd r(fds[0]), w(fds[1]);
  auto rr = above_stdio(std::move(r));
  if (!rr) return std::unexpected(rr.error());
  auto ww = above_stdio(std::move(w));
  if (!ww) return std::unexpected(ww.error());
  return PipePair{std::move(*rr), std::move(*ww)};
}

std::vector<std::string> executable_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  if (program.empty()) return {};
  const char* env_path = std::getenv("PATH");
  std::string path = env_path ? env_path : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? colon : colon - start);
    out.push_back(dir.empty() ? program : dir + "/" + program);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

Result<pid_t> start_child(const ChildSetup& setup) {
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());
  rlimit files{};
  int max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536
                   ? static_cast<int>(files.rlim_cur)
                   : 65536;
  const pid_t parent = ::getpid();
  pid_t pid;
  {
    AllSignalsBlocked blocked;
    pid = ::fork();
    if (pid == 0) {
      int e = exec_in_child(setup, parent, report->write.get(), max_fd);
      (void)!::write(report->write.get(), &e, sizeof e);
      ::_exit(127);
    }
  }
  if (pid < 0) return fail(OsError(errno));
  report->write.reset();
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report->read.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return pid;  // the exec closed the pipe
  reap(pid);
  if (got != static_cast<ssize_t>(sizeof child_errno)) return fail(OsError(got < 0 ? errno : EIO));
  return fail(OsError(child_errno));
}

}  // namespace platform
