/*
 * Gives tests a scratch directory and a few file and system probes. TempDir makes a unique
 * directory and removes it on destruction even after a test has taken permissions away. The free
 * functions read and write whole files, report a mode, look for a lock waiter in /proc/locks, and
 * list a directory with temporary-file tags masked.
 */
#include "tests/support/temp_dir.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace test_support {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/tep-test-XXXXXX";
  // mkdtemp fills in the XXXXXX in place and creates the directory with mode 0700.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable again so that tests that drop permissions clean up too.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Permissions are added as each entry is visited, before increment descends into it, so
    // unreadable subdirectories become readable in time. Symlinks are skipped so that targets
    // outside the tree are left alone.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  // Errors are ignored, so a destructor never throws.
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& contents) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + p.string());
  out << contents;
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  // lstat reports a symlink's own mode; a missing path gives 0. The 07777 mask keeps permission,
  // setuid, setgid and sticky bits and drops the file type.
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool lock_waiter_on(ino_t ino) {
  std::ifstream locks("/proc/locks");
  std::string line;
  // In /proc/locks an inode appears as MAJ:MIN:INODE followed by a space, for example ":1234 " for
  // inode 1234; lines containing "->" are blocked waiters.
  std::string suffix = ":" + std::to_string(ino) + " ";
  while (std::getline(locks, line))
    if (line.find("->") != std::string::npos && line.find(suffix) != std::string::npos) return true;
  return false;
}

std::vector<std::string> entries_with_tags_masked(const std::filesystem::path& dir) {
  // "3-link.<16 hex digits>.tmp" becomes "3-link.<tag>.tmp", and other names stay unchanged.
  // Sorting gives a stable order to compare against; the iterator throws if the directory cannot
  // be read.
  static const std::regex tag(R"(^([0-9]+-link)\.[0-9a-f]{16}\.tmp$)");
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.push_back(std::regex_replace(e.path().filename().string(), tag, "$1.<tag>.tmp"));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace test_support
