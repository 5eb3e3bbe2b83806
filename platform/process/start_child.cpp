#include "platform/process/start_child.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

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

// Where this process's arguments are, the text /proc/PID/cmdline shows (what `pkill -f` and
// `ps` read): the span from arg_start to arg_end of /proc/self/stat, taken only when the memory
// there holds what cmdline shows (an emulator's /proc may give other numbers). Empty if not.
struct ArgumentArea {
  char* start = nullptr;
  std::size_t size = 0;
};

ArgumentArea find_argument_area() {
  auto stat = read_file("/proc/self/stat", 4096);
  auto cmdline = read_file("/proc/self/cmdline", 1 << 20);
  if (!stat || !cmdline || cmdline->empty()) return {};
  // Fields after the name, which ends at the last ')': state is the 3rd, arg_start the 48th.
  auto close_paren = stat->rfind(')');
  if (close_paren == std::string::npos) return {};
  unsigned long long fields[2] = {0, 0};
  int field = 2;
  for (std::size_t at = close_paren + 1; at < stat->size() && field < 49;) {
    while (at < stat->size() && (*stat)[at] == ' ') ++at;
    ++field;
    unsigned long long value = 0;
    for (; at < stat->size() && (*stat)[at] >= '0' && (*stat)[at] <= '9'; ++at)
      value = value * 10 + static_cast<unsigned>((*stat)[at] - '0');
    while (at < stat->size() && (*stat)[at] != ' ') ++at;
    if (field >= 48) fields[field - 48] = value;
  }
  if (field < 49 || fields[0] == 0 || fields[1] <= fields[0] ||
      fields[1] - fields[0] != cmdline->size())
    return {};
  ArgumentArea area{reinterpret_cast<char*>(static_cast<std::uintptr_t>(fields[0])),
                    cmdline->size()};
  // Read through the kernel, which refuses an address that is not ours rather than fault.
  std::string seen(area.size, '\0');
  iovec local{seen.data(), seen.size()}, remote{area.start, area.size};
  if (::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(area.size) ||
      seen != *cmdline)
    return {};
  return area;
}

// The guardian's arguments as `ps` and `pkill -f` see them: its name, nothing of ours.
void rename_arguments(char* start, std::size_t size) {
  if (start == nullptr || size == 0) return;
  volatile char* at = start;
  std::size_t i = 0;
  for (; i + 1 < size && kGuardianName[i] != '\0'; ++i) at[i] = kGuardianName[i];
  for (; i < size; ++i) at[i] = '\0';
}

// ---- The guardian. It runs between fork and _exit without exec: async-signal-safe calls only
// (no allocation, no stdio), as in exec_in_child.

// Writes `value` in decimal ending just before `end`; returns where it starts.
char* decimal(unsigned long value, char* end) {
  do {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return end;
}

// A process id written as a /proc entry name; -1 for any other name.
pid_t pid_named(const char* name) {
  if (*name == '\0') return -1;
  long value = 0;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9' || value > 1'000'000'000) return -1;
    value = value * 10 + (*c - '0');
  }
  return static_cast<pid_t>(value);
}

// Whether the /proc open as `proc` numbers processes as this process sees them (one of another
// PID namespace would name other processes by our children's numbers).
bool proc_counts_as_we_do(int proc, pid_t self) {
  char link[24];
  ssize_t n = ::readlinkat(proc, "self", link, sizeof link);
  char digits[24];
  char* start = decimal(static_cast<unsigned long>(self), digits + sizeof digits);
  auto len = static_cast<ssize_t>(digits + sizeof digits - start);
  if (n != len) return false;
  for (ssize_t i = 0; i < n; ++i)
    if (link[i] != start[i]) return false;
  return true;
}

// The parent of the process whose /proc entry is `name`, from its stat line
// "pid (name) state ppid ..."; -1 when it cannot be read (it may just have been reaped).
pid_t parent_in_proc(int proc, const char* name) {
  char path[32];
  std::size_t at = 0;
  for (const char* c = name; *c && at < sizeof path - 6; ++c) path[at++] = *c;
  for (const char* c = "/stat"; *c; ++c) path[at++] = *c;
  path[at] = '\0';
  int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char line[512];
  ssize_t n = ::read(fd, line, sizeof line);
  ::close(fd);
  // The process name may hold anything, ')' and blanks included: the last ')' ends it (the
  // fields after it are numbers and one state letter).
  ssize_t close_paren = n - 1;
  while (close_paren >= 0 && line[close_paren] != ')') --close_paren;
  ssize_t i = close_paren + 1;
  if (close_paren < 0 || i + 3 >= n || line[i] != ' ' || line[i + 2] != ' ') return -1;
  long parent = 0;
  for (i += 3; i < n && line[i] >= '0' && line[i] <= '9'; ++i)
    parent = parent * 10 + (line[i] - '0');
  return static_cast<pid_t>(parent);
}

// Sends SIGKILL to every process whose parent is this one. False when /proc cannot tell them.
bool kill_own_children(pid_t self) {
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return false;
  if (!proc_counts_as_we_do(proc, self)) {
    ::close(proc);
    return false;
  }
  alignas(dirent64) char entries[4096];
  for (;;) {
    ssize_t got = ::getdents64(proc, entries, sizeof entries);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const dirent64*>(entries + at);
      at += e->d_reclen;
      pid_t pid = pid_named(e->d_name);
      if (pid > 0 && pid != self && parent_in_proc(proc, e->d_name) == self) ::kill(pid, SIGKILL);
    }
  }
  ::close(proc);
  return true;
}

void report_status(int status_fd, int status) { (void)!::write(status_fd, &status, sizeof status); }

// Kills the child, its group when it leads one, and every process adopted meanwhile, reaping
// each, until none is left. An orphan is handed to this process when its parent ends, before
// that parent can be reaped, so a look after each reap finds every process of the tree.
[[noreturn]] void end_all(pid_t child, bool child_group, bool child_ended, int status_fd) {
  // The group's id is the child's and cannot be taken by another until the child is reaped.
  if (child_group && !child_ended) ::kill(-child, SIGKILL);
  const pid_t self = ::getpid();
  for (;;) {
    if (!kill_own_children(self)) {
      // Without /proc only the child itself is known; what it left goes to the next reaper.
      if (child_ended) break;
      ::kill(child, SIGKILL);
    }
    int status = 0;
    pid_t ended = ::waitpid(-1, &status, 0);
    if (ended < 0) {
      if (errno == EINTR) continue;
      break;  // ECHILD: nothing left
    }
    if (ended == child) {
      report_status(status_fd, status);
      child_ended = true;
    }
  }
  ::_exit(0);
}

// The guardian's life once the child runs: every signal stays blocked and is taken here.
[[noreturn]] void watch_over(pid_t child, bool child_group, pid_t program, int status_fd) {
  sigset_t events;
  sigemptyset(&events);
  for (int sig : {SIGCHLD, kGuardianRelease, kGuardianEndAll}) sigaddset(&events, sig);
  bool child_ended = false;
  for (;;) {
    siginfo_t info{};
    int sig = ::sigwaitinfo(&events, &info);
    // The program's end shows as a new parent, whichever signal came first.
    if (sig == kGuardianEndAll || ::getppid() != program)
      end_all(child, child_group, child_ended, status_fd);
    if (sig == kGuardianRelease && info.si_pid == program) ::_exit(0);
    int status = 0;
    for (pid_t ended; (ended = ::waitpid(-1, &status, WNOHANG)) > 0;) {
      if (ended != child) continue;
      report_status(status_fd, status);
      child_ended = true;
    }
  }
}

// Runs in the first child when a guardian is asked for; ends only with _exit. A failure before
// the child could be started is reported as exec_in_child's are.
[[noreturn]] void guard(const ChildSetup& s, pid_t program, int report_fd, int max_fd) {
  auto give_up = [report_fd](int e) {
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
  };
  // A kernel that refuses to make us a reaper (an emulator may) leaves what the child's tree
  // orphans to the system's reaper, as without a guardian; the child and its group still end.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (::prctl(PR_SET_PDEATHSIG, kGuardianEndAll) != 0) give_up(errno);
  // The program may have ended before the signal was asked for; nothing runs yet.
  if (::getppid() != program) ::_exit(127);
  // Before the child exists: until then a kill by our old name takes nothing along.
  (void)::prctl(PR_SET_NAME, kGuardianName);
  rename_arguments(s.guardian_args, s.guardian_args_size);
  // The ends of the child and of adopted orphans must reach sigwaitinfo, not vanish unreaped.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  if (::sigaction(SIGCHLD, &dfl, nullptr) != 0) give_up(errno);
  const pid_t self = ::getpid();
  // No fork handlers: this process may be the copy of a threaded one.
  pid_t child = ::_Fork();
  if (child < 0) give_up(errno);
  if (child == 0) {
    ChildSetup own = s;
    own.parent_death_signal = SIGKILL;  // a guardian killed outright takes the child along
    int e = exec_in_child(own, self, report_fd, max_fd);
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
  }
  // Also here, so that the group exists before anything may be sent to it.
  if (s.own_process_group) ::setpgid(child, child);
  // Only the status descriptor and the held one stay: the report pipe must reach its end once the
  // child has executed, and the child's pipes once its tree has closed them.
  int kept_low = s.guardian_status_fd, kept_high = s.guardian_held_fd;
  if (kept_high < 0) kept_high = kept_low;
  if (kept_high < kept_low) std::swap(kept_low, kept_high);
  close_range_of(0, kept_low - 1, max_fd);
  close_range_of(kept_low + 1, kept_high - 1, max_fd);
  close_range_of(kept_high + 1, INT32_MAX, max_fd);
  watch_over(child, s.own_process_group, program, s.guardian_status_fd);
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

Result<pid_t> start_child(const ChildSetup& given) {
  ChildSetup setup = given;
  if (setup.guardian_status_fd >= 0) {
    static const ArgumentArea arguments = find_argument_area();
    setup.guardian_args = arguments.start;
    setup.guardian_args_size = arguments.size;
  }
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
      if (setup.guardian_status_fd >= 0) guard(setup, parent, report->write.get(), max_fd);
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
  // A guardian whose child failed to start waits on; it has nothing to end.
  if (setup.guardian_status_fd >= 0) ::kill(pid, SIGKILL);
  reap(pid);
  if (got != static_cast<ssize_t>(sizeof child_errno)) return fail(OsError(got < 0 ? errno : EIO));
  return fail(OsError(child_errno));
}

}  // namespace platform
