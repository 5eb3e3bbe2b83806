// Preloaded into a program under test (LD_PRELOAD), makes every fsync or fdatasync of a
// directory through the C library fail with EIO, as a failing disk does; files are synced as
// usual. Only in that program: the processes it starts sync as usual (preload_scope.h).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "preload_scope.h"

__attribute__((constructor)) static void take_scope(void) { keep_preload_to_this_process(); }

typedef int (*sync_fn)(int);

// Fails a sync of a directory, hands any other to the C library's `name`.
static int sync_or_fail(int fd, const char* name, sync_fn* real) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  if (!*real) *real = (sync_fn)dlsym(RTLD_NEXT, name);
  return (*real)(fd);
}

int fsync(int fd) {
  static sync_fn real;
  return sync_or_fail(fd, "fsync", &real);
}

int fdatasync(int fd) {
  static sync_fn real;
  return sync_or_fail(fd, "fdatasync", &real);
}
