#include "tep-nix/src/fs_sync/durable.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/privileges.hpp"
#include "tests/support/temp_dir.hpp"

namespace tep_nix {
namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::without_permission_override;
using test_support::write_file;

TEST(TempPath, ReplacesOrAppendsTheExtension) {
  struct Row {
    const char* target;
    const char* ext;
    const char* temp;
  } rows[] = {
      {"/etc/nix-upgrade/servers.json", "json.tmp", "/etc/nix-upgrade/servers.json.tmp"},
      {"/etc/nix/nix.conf", "conf.tmp", "/etc/nix/nix.conf.tmp"},
      {"registry", "json.tmp", "registry.json.tmp"},
      {".servers", "json.tmp", ".servers.json.tmp"},
      {"/a.b/c", "json.tmp", "/a.b/c.json.tmp"},
      {"x.tar.gz", "json.tmp", "x.tar.json.tmp"},
      {"/a/..", "json.tmp", "/a/.."},
      {"/", "json.tmp", "/"},
  };
  for (const auto& r : rows) EXPECT_EQ(temp_path_for(r.target, r.ext).native(), r.temp) << r.target;
}

TEST(WriteFileAtomically, CreatesMissingParentsAndLeavesNoTemporaryFile) {
  TempDir dir;
  // With no umask the modes show exactly what was asked for: 0777 directories, a 0666 file.
  mode_t old = ::umask(0);
  auto target = dir / "a/b/servers.json";
  auto written = write_json_atomically(target, "{}");
  ::umask(old);
  ASSERT_TRUE(written);
  EXPECT_EQ(read_file(target), "{}");
  EXPECT_FALSE(std::filesystem::exists(dir / "a/b/servers.json.tmp"));
  struct stat st{};
  for (const char* d : {"a", "a/b"}) {
    ASSERT_EQ(::stat((dir / d).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u) << d;
  }
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

// The directory is synced after the rename: in a directory that can be written but not opened
// for reading, the sync fails and is reported (naming the target) although the target already
// holds the new contents. A bare file name syncs the current directory the same way.
TEST(WriteFileAtomically, DirectorySyncFollowsTheRenameAndItsFailureIsReported) {
  TempDir dir;
  const auto locked = dir / "locked";
  ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0);
  write_file(locked / "servers.json", "old");
  ASSERT_EQ(::chmod(locked.c_str(), 0333), 0);
  const std::string expected = "failed to write " + (locked / "servers.json").string() +
                               ": Permission denied (os error 13)";
  int code = without_permission_override([&] {
    auto r = write_json_atomically(locked / "servers.json", "new");
    if (r) return 1;
    if (r.error().message() != expected) return 2;
    if (::chdir(locked.c_str()) != 0) return 3;
    auto bare = write_json_atomically("registry", "[1]");
    if (bare) return 4;
    if (bare.error().subject() != "registry") return 5;
    return 0;
  });
  ASSERT_EQ(::chmod(locked.c_str(), 0700), 0);
  ASSERT_EQ(code, 0) << "1/4: the directory was not synced; 2/5: the error does not name the "
                        "target";
  EXPECT_EQ(read_file(locked / "servers.json"), "new");
  EXPECT_EQ(read_file(locked / "registry"), "[1]");
  EXPECT_FALSE(std::filesystem::exists(locked / "servers.json.tmp"));
  EXPECT_FALSE(std::filesystem::exists(locked / "registry.json.tmp"));
}

TEST(WriteFileAtomically, StaleTemporaryIsTruncatedAndEmptyContentsWork) {
  TempDir dir;
  write_file(dir / "nix.conf.tmp", "a much longer stale content than the new one");
  ASSERT_TRUE(write_file_atomically(dir / "nix.conf", dir / "nix.conf.tmp", "new"));
  EXPECT_EQ(read_file(dir / "nix.conf"), "new");
  ASSERT_TRUE(write_json_atomically(dir / "empty.json", ""));
  EXPECT_EQ(read_file(dir / "empty.json"), "");
}

TEST(WriteFileAtomically, BareFileNameIsWrittenInTheCurrentDirectory) {
  TempDir dir;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto r = write_json_atomically("registry", "[1]");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(r);
  EXPECT_EQ(read_file(dir / "registry"), "[1]");
  EXPECT_FALSE(std::filesystem::exists(dir / "registry.json.tmp"));
}

TEST(WriteFileAtomically, EveryFailureNamesTheTarget) {
  TempDir dir;
  write_file(dir / "file", "x");
  // Parent chain blocked by a regular file.
  auto r1 = write_json_atomically(dir / "file/sub/servers.json", "{}");
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().kind(), RegistryWriteError::Kind::Write);
  EXPECT_EQ(r1.error().message(),
            "failed to write " + (dir / "file/sub/servers.json").string() +
                ": Not a directory (os error 20)");
  // The temporary path is a directory: the open fails; the target stays untouched.
  write_file(dir / "servers.json", "old");
  std::filesystem::create_directory(dir / "servers.json.tmp");
  auto r2 = write_json_atomically(dir / "servers.json", "new");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().subject(), (dir / "servers.json").string());
  EXPECT_NE(r2.error().debug().find("Write { path: "), std::string::npos);
  EXPECT_EQ(read_file(dir / "servers.json"), "old");
}

TEST(WriteFileAtomically, InvalidUtf8TargetIsShownLossy) {
  TempDir dir;
  write_file(dir / "f\xff", "x");
  auto r2 = write_json_atomically(dir / "f\xff/x.json", "{}");
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().message().find("f\xEF\xBF\xBD/x.json"), std::string::npos);
}

// Run by the next test under strace, which watches its system calls.
TEST(WriteFileAtomically, DISABLED_TracedWrite) {
  const char* target = std::getenv("TRACED_TARGET");
  ASSERT_NE(target, nullptr);
  ASSERT_TRUE(write_json_atomically(target, "{}"));
}

// The paths fsync(2) was called on after the first directory was made, in order, from a trace
// of mkdir, openat and fsync calls.
std::vector<std::string> synced_after_first_mkdir(const std::string& trace) {
  static const std::regex kMkdir(R"re(mkdir(?:at)?\((?:AT_FDCWD, )?"([^"]*)".*\)\s+= 0$)re");
  static const std::regex kOpen(R"re(openat\(AT_FDCWD, "([^"]*)", .*\)\s+= (\d+)$)re");
  static const std::regex kFsync(R"re(fsync\((\d+)\)\s+= 0$)re");
  std::map<std::string, std::string> open_paths;  // descriptor -> path
  std::vector<std::string> synced;
  bool made = false;
  std::istringstream lines(trace);
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, m, kMkdir)) {
      made = true;
    } else if (std::regex_search(line, m, kOpen)) {
      open_paths[m[2]] = m[1];
    } else if (made && std::regex_search(line, m, kFsync)) {
      synced.push_back(open_paths[m[1]]);
    }
  }
  return synced;
}

TEST(WriteFileAtomically, ParentOfEveryDirectoryItMakesIsSynced) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
#ifdef TEP_TEST_UNDER_EMULATOR
  GTEST_SKIP() << "runs under an emulator, which strace cannot start this test through";
#endif
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "a").c_str(), 0777), 0);
  const std::string d = dir.path().string();
  // A leak checker cannot run under ptrace; the traced run only needs the calls.
  const std::string cmd = "ASAN_OPTIONS=detect_leaks=0 TRACED_TARGET='" + d +
                          "/a/b/c/servers.json' /usr/bin/strace -f -qq -o '" + d +
                          "/trace' -e trace=mkdir,mkdirat,openat,fsync '" + self +
                          "' --gtest_also_run_disabled_tests "
                          "--gtest_filter=WriteFileAtomically.DISABLED_TracedWrite >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  EXPECT_EQ(read_file(dir / "a/b/c/servers.json"), "{}");
  // a/b and a/b/c were made: their parents a and a/b are synced before the file is written;
  // then the temporary file, and after the rename the directory holding the target.
  EXPECT_EQ(synced_after_first_mkdir(read_file(dir / "trace")),
            (std::vector<std::string>{d + "/a", d + "/a/b", d + "/a/b/c/servers.json.tmp",
                                      d + "/a/b/c"}));
}

TEST(FsyncPath, MissingPathReturnsTheOpenError) {
  auto r = fsync_path("/nonexistent/definitely/missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ENOENT);
}

}  // namespace
}  // namespace tep_nix
