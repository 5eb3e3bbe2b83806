#include "tep-nix/src/fs_sync/durable.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

TEST(FsyncPath, MissingPathReturnsTheOpenError) {
  auto r = fsync_path("/nonexistent/definitely/missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ENOENT);
}

}  // namespace
}  // namespace tep_nix
