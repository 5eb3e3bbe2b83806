// Preloaded into a program under test (LD_PRELOAD), makes each pread of a block device that
// reaches past its first 8 KiB fail with EIO, as a card with unreadable sectors does: the
// primary superblock stays readable, the backup places do not. Only in the program whose
// executable FAIL_DEVICE_PREAD names: the launcher before it (nsenter) and the tools it starts
// read the device as usual.
// Both entry points are defined here, so the 64-bit offset names are not mapped onto pread.
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static int active;

__attribute__((constructor)) static void take_setting(void) {
  const char* program = getenv("FAIL_DEVICE_PREAD");
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (!program || n < 0) return;
  exe[n] = '\0';
  active = strcmp(exe, program) == 0;
}

static int unreadable(int fd, size_t count, off_t offset) {
  struct stat st;
  return active && offset + (off_t)count > 8192 && fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  if (unreadable(fd, count, offset)) {
    errno = EIO;
    return -1;
  }
  return ((__typeof__(&pread))dlsym(RTLD_NEXT, "pread"))(fd, buf, count, offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off64_t offset) {
  if (unreadable(fd, count, offset)) {
    errno = EIO;
    return -1;
  }
  return ((__typeof__(&pread64))dlsym(RTLD_NEXT, "pread64"))(fd, buf, count, offset);
}
