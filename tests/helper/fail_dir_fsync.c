// Preloaded into a program under test (LD_PRELOAD), makes every fsync or fdatasync of a
// directory through the C library fail with EIO, as a failing disk does; files are synced as
// usual.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

typedef int (*sync_fn)(int);

static int fails(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

int fsync(int fd) {
  static sync_fn real;
  if (!real) real = (sync_fn)dlsym(RTLD_NEXT, "fsync");
  if (fails(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

int fdatasync(int fd) {
  static sync_fn real;
  if (!real) real = (sync_fn)dlsym(RTLD_NEXT, "fdatasync");
  if (fails(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}
