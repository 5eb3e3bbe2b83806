#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// A fresh directory under $TMPDIR, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& contents);

// The permission bits of `p` itself (links not followed); 0 when it cannot be examined.
unsigned mode_of(const std::filesystem::path& p);

// Whether some process waits for a flock on the file with inode `ino` (/proc/locks marks
// waiters with "->").
bool lock_waiter_on(ino_t ino);

// The names in `dir`, sorted, each generation staging name "<N>-link.<16 hex digits>.tmp"
// written "<N>-link.<tag>.tmp": a listing to compare while a build's own tag is unknown.
std::vector<std::string> entries_with_tags_masked(const std::filesystem::path& dir);

}  // namespace test_support
