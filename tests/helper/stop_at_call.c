// Preloaded into a program under test (LD_PRELOAD), stops the process (SIGSTOP) just before one
// named call, so that a test can act while the program stands exactly there:
//   STOP_AT_CALL   the call: rename, renameat, renameat2, flock, fsync, fdatasync, unlink,
//                  unlinkat, mkdir, mkdirat, setxattr, lsetxattr, fsetxattr, kill,
//                  nanosleep, clock_nanosleep, copy_file_range
//   STOP_AT_COUNT  which of its calls stops the process (1, the first, when unset)
//   STOP_AT_NOTE   a file created (its content: the pid) right before the stop; the test waits
//                  for it, then for the process to be stopped
// After SIGCONT the call goes on as usual. Only the process that loaded the library stops, not
// its children: the variables are taken out of the environment at load time, and so is the
// library's LD_PRELOAD entry (preload_scope.h).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "preload_scope.h"

static char wanted[32];
static long stop_count = 1;
static long seen;
static char note[4096];

__attribute__((constructor)) static void take_settings(void) {
  keep_preload_to_this_process();
  const char* call = getenv("STOP_AT_CALL");
  if (!call) return;
  snprintf(wanted, sizeof wanted, "%s", call);
  const char* count = getenv("STOP_AT_COUNT");
  if (count) stop_count = strtol(count, NULL, 10);
  const char* path = getenv("STOP_AT_NOTE");
  if (path) snprintf(note, sizeof note, "%s", path);
  unsetenv("STOP_AT_CALL");
  unsetenv("STOP_AT_COUNT");
  unsetenv("STOP_AT_NOTE");
}

// Stops the process when `name` is the call asked for and this is the call of the count asked.
static void maybe_stop(const char* name) {
  if (!wanted[0] || strcmp(name, wanted) != 0 || ++seen != stop_count) return;
  if (note[0]) {
    char pid[32];
    int n = snprintf(pid, sizeof pid, "%ld\n", (long)getpid());
    int fd = open(note, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (write(fd, pid, (size_t)n) != n) {
      }
      close(fd);
    }
  }
  raise(SIGSTOP);
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int rename(const char* a, const char* b) {
  maybe_stop("rename");
  return REAL(rename)(a, b);
}
int renameat(int da, const char* a, int db, const char* b) {
  maybe_stop("renameat");
  return REAL(renameat)(da, a, db, b);
}
int renameat2(int da, const char* a, int db, const char* b, unsigned flags) {
  maybe_stop("renameat2");
  return REAL(renameat2)(da, a, db, b, flags);
}
int flock(int fd, int op) {
  maybe_stop("flock");
  return REAL(flock)(fd, op);
}
int fsync(int fd) {
  maybe_stop("fsync");
  return REAL(fsync)(fd);
}
int fdatasync(int fd) {
  maybe_stop("fdatasync");
  return REAL(fdatasync)(fd);
}
int unlink(const char* p) {
  maybe_stop("unlink");
  return REAL(unlink)(p);
}
int unlinkat(int d, const char* p, int flags) {
  maybe_stop("unlinkat");
  return REAL(unlinkat)(d, p, flags);
}
int mkdir(const char* p, mode_t m) {
  maybe_stop("mkdir");
  return REAL(mkdir)(p, m);
}
int mkdirat(int d, const char* p, mode_t m) {
  maybe_stop("mkdirat");
  return REAL(mkdirat)(d, p, m);
}
int setxattr(const char* p, const char* n, const void* v, size_t s, int f) {
  maybe_stop("setxattr");
  return REAL(setxattr)(p, n, v, s, f);
}
int lsetxattr(const char* p, const char* n, const void* v, size_t s, int f) {
  maybe_stop("lsetxattr");
  return REAL(lsetxattr)(p, n, v, s, f);
}
int fsetxattr(int fd, const char* n, const void* v, size_t s, int f) {
  maybe_stop("fsetxattr");
  return REAL(fsetxattr)(fd, n, v, s, f);
}
int kill(pid_t pid, int sig) {
  maybe_stop("kill");
  return REAL(kill)(pid, sig);
}
int nanosleep(const struct timespec* d, struct timespec* rest) {
  maybe_stop("nanosleep");
  return REAL(nanosleep)(d, rest);
}
int clock_nanosleep(clockid_t clock, int flags, const struct timespec* d, struct timespec* rest) {
  maybe_stop("clock_nanosleep");
  return REAL(clock_nanosleep)(clock, flags, d, rest);
}
ssize_t copy_file_range(int in, off_t* in_off, int out, off_t* out_off, size_t n,
                        unsigned flags) {
  maybe_stop("copy_file_range");
  return REAL(copy_file_range)(in, in_off, out, out_off, n, flags);
}
