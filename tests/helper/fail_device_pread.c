// Preloaded into a program under test (LD_PRELOAD), makes each read of a block device (pread,
// or read at the descriptor's offset) that reaches past a byte offset fail with EIO, as a card
// with unreadable sectors does. FAIL_DEVICE_PREAD_FROM gives the offset (8192 when unset: the
// primary superblock stays readable, the backup places do not). FAIL_DEVICE_PREAD names the
// executable it acts in, so that the launcher before it (nsenter) and the tools it starts read
// the device as usual; "*" makes it act in every process that loads it, the tools included
// (blkid reads with read, e2fsck with pread).
// Every entry point is defined here, so the 64-bit offset names are not mapped onto the others.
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
static long long fail_from = 8192;

__attribute__((constructor)) static void take_setting(void) {
  const char* program = getenv("FAIL_DEVICE_PREAD");
  const char* from = getenv("FAIL_DEVICE_PREAD_FROM");
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (!program || n < 0) return;
  exe[n] = '\0';
  active = strcmp(program, "*") == 0 || strcmp(exe, program) == 0;
  if (from && *from) fail_from = strtoll(from, NULL, 10);
}

static int unreadable(int fd, size_t count, long long offset) {
  struct stat st;
  return active && count && offset + (long long)count > fail_from && fstat(fd, &st) == 0 &&
         S_ISBLK(st.st_mode);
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

ssize_t read(int fd, void* buf, size_t count) {
  if (active) {
    int saved = errno;
    off64_t at = lseek64(fd, 0, SEEK_CUR);
    if (at >= 0 && unreadable(fd, count, at)) {
      errno = EIO;
      return -1;
    }
    errno = saved;
  }
  return ((__typeof__(&read))dlsym(RTLD_NEXT, "read"))(fd, buf, count);
}
