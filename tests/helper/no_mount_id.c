// Preloaded into a program under test (LD_PRELOAD), makes every statx call through the C
// library answer as a kernel before Linux 5.8 does: without the id of the mount that holds
// the entry. When NO_MOUNT_ID_SEEN names a file, it is created at the first call, so that a
// test can tell the program's calls went through this wrapper.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif

typedef int (*statx_fn)(int, const char*, int, unsigned int, struct statx*);

int statx(int dir_fd, const char* path, int flags, unsigned int mask, struct statx* out) {
  static statx_fn real;
  static int seen;
  if (!real) real = (statx_fn)dlsym(RTLD_NEXT, "statx");
  int r = real(dir_fd, path, flags, mask & ~STATX_MNT_ID, out);
  if (r == 0) {
    out->stx_mask &= ~STATX_MNT_ID;
    out->stx_mnt_id = 0;
  }
  const char* mark = getenv("NO_MOUNT_ID_SEEN");
  if (!seen && mark && *mark) {
    seen = 1;
    int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  return r;
}
