// What a test preloads into one program stays in that program. The variable LD_PRELOAD is
// inherited by every process the program starts; so, when the library is loaded, it takes out
// of LD_PRELOAD its own entry and that of a sanitized build's runtime (which the tests name
// first, as the runtime must come first in the program). Left in, the runtime would be loaded
// into each tool the program starts (nix-store, tar, a hook's shell), whose leak check then
// fails that tool at its exit; a sanitized program started below would find this library
// ahead of its runtime and refuse to run.
#ifndef TEP_TEST_PRELOAD_SCOPE_H
#define TEP_TEST_PRELOAD_SCOPE_H

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

static void keep_preload_to_this_process(void) {
  const char* list = getenv("LD_PRELOAD");
  if (!list) return;
  Dl_info self;
  const char* own = "";
  if (dladdr((void*)&keep_preload_to_this_process, &self) && self.dli_fname) own = self.dli_fname;
  char kept[4096];
  size_t used = 0;
  // The dynamic loader separates the entries with spaces or colons.
  for (const char* entry = list; *entry;) {
    size_t n = strcspn(entry, " :");
    const char* base = entry;
    for (size_t i = 0; i < n; ++i)
      if (entry[i] == '/') base = entry + i + 1;
    int mine = n == strlen(own) && memcmp(entry, own, n) == 0;
    int runtime = (size_t)(entry + n - base) >= 10 && memcmp(base, "libasan.so", 10) == 0;
    if (n > 0 && !mine && !runtime && used + n + 2 <= sizeof kept) {
      if (used) kept[used++] = ' ';
      memcpy(kept + used, entry, n);
      used += n;
    }
    entry += n;
    if (*entry) ++entry;
  }
  kept[used] = '\0';
  if (used)
    setenv("LD_PRELOAD", kept, 1);
  else
    unsetenv("LD_PRELOAD");
}

#endif
