#include "platform/fs/replace.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <tuple>

#include "platform/fs/fs.hpp"
#include "tests/support/privileges.hpp"
#include "tests/support/temp_dir.hpp"

namespace platform {
namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

struct stat stat_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(ReplaceFile, WritesATemporaryFileOfItsOwnAndRemovesOnlyLeftovers) {
  TempDir dir;
  const auto doc = dir / "doc.json";
  write_file(doc, "old");
  // A live run's temporary file: its run holds the lock while it writes.
  const auto live = dir / "doc.json.tmp.1.0000000a";
  write_file(live, "a live run");
  auto live_fd = open_fd(live, O_RDONLY);
  ASSERT_TRUE(live_fd);
  ASSERT_EQ(::flock(live_fd->get(), LOCK_EX | LOCK_NB), 0);
  // Leftovers of runs killed before their rename: nobody holds their locks.
  write_file(dir / "doc.json.tmp.1.00000000", "a killed run");
  write_file(dir / "doc.json.tmp.4294967295.ffffffff", "a killed run");
  // Names that no run makes, and another document's leftover.
  const std::set<std::string> kept = {"doc.json",
                                      "doc.json.tmp.1.0000000a",
                                      "doc.json.tmp",
                                      "doc.json.tmp.1.0000000",
                                      "doc.json.tmp.x.00000000",
                                      "doc.json.tmp.1.0000000A",
                                      "doc.json.tmp.1.00000000.old",
                                      "doc.json.tmp..00000000",
                                      "other.json.tmp.1.00000000"};
  for (const std::string& name : kept)
    if (!std::filesystem::exists(dir / name)) write_file(dir / name, "not a leftover");
  const ino_t old_inode = stat_of(doc).st_ino;
  // The writers' lock file, made beside the document and kept.
  std::set<std::string> kept_with_lock = kept;
  kept_with_lock.insert("doc.json.lock");

  std::set<std::string> during;
  auto r = replace_file(doc, [&](int fd) -> std::expected<void, OsError> {
    during = names_in(dir.path());
    struct stat written {};
    EXPECT_EQ(::fstat(fd, &written), 0);
    // The file being written is a new one beside the document, under a name of its own, and
    // locked while it lives.
    std::set<std::string> added;
    std::ranges::set_difference(during, kept_with_lock, std::inserter(added, added.end()));
    EXPECT_EQ(added.size(), 1u);
    if (added.size() == 1) {
      EXPECT_TRUE(added.begin()->starts_with("doc.json.tmp.")) << *added.begin();
      EXPECT_EQ(stat_of(dir / *added.begin()).st_ino, written.st_ino);
      auto other = open_fd(dir / *added.begin(), O_RDONLY);
      EXPECT_TRUE(other);
      if (other) {
        EXPECT_EQ(::flock(other->get(), LOCK_EX | LOCK_NB), -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
      }
    }
    EXPECT_EQ(read_file(doc), "old");
    return write_all(fd, "new");
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(read_file(doc), "new");
  EXPECT_NE(stat_of(doc).st_ino, old_inode);
  EXPECT_EQ(names_in(dir.path()), kept_with_lock);
  EXPECT_EQ(read_file(live), "a live run");
}

// Leftovers are removed only under the exclusive lock of the lock file beside the document, and
// no lock is waited for: not the lock file, not the directory, which a caller's script may hold
// for as long as the call runs (`flock DIR command`).
TEST(ReplaceFile, RemovesLeftoversOnlyUnderItsLockFileAndNeverWaits) {
  struct Row {
    const char* name;
    const char* held;  // the entry locked by another open file, or none
    int operation;
    bool removed;
  };
  const Row rows[] = {
      {"nothing held", nullptr, 0, true},
      {"the directory held by a script", ".", LOCK_EX, true},
      {"the lock file held shared: a call creating its file", "doc.json.lock", LOCK_SH, false},
      {"the lock file held by a script", "doc.json.lock", LOCK_EX, false},
  };
  for (const Row& row : rows) {
    TempDir dir;
    const auto doc = dir / "doc.json";
    write_file(doc, "old");
    write_file(dir / "doc.json.tmp.1.00000000", "a killed run");
    UniqueFd held;
    if (row.held) {
      if (!std::filesystem::exists(dir / row.held)) write_file(dir / row.held, "");
      auto fd = open_fd(dir / row.held, O_RDONLY);
      ASSERT_TRUE(fd) << row.name;
      ASSERT_EQ(::flock(fd->get(), row.operation | LOCK_NB), 0) << row.name;
      held = std::move(*fd);
    }
    // In a child that a wait for a lock would leave to the alarm.
    const pid_t child = ::fork();
    if (child == 0) {
      ::alarm(60);
      ::_exit(replace_file(doc, "new") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << row.name << ": " << status;
    EXPECT_EQ(read_file(doc), "new") << row.name;
    EXPECT_EQ(std::filesystem::exists(dir / "doc.json.tmp.1.00000000"), !row.removed) << row.name;
  }
  // Something else where the lock file goes: nothing is removed, and the document is written.
  TempDir dir;
  std::filesystem::create_directory(dir / "doc.json.lock");
  write_file(dir / "doc.json.tmp.1.00000000", "a killed run");
  ASSERT_TRUE(replace_file(dir / "doc.json", "new"));
  EXPECT_EQ(read_file(dir / "doc.json"), "new");
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"doc.json", "doc.json.lock", "doc.json.tmp.1.00000000"}));
}

TEST(ReplaceFile, TwoAtOnceWriteTwoFiles) {
  TempDir dir;
  const auto doc = dir / "doc.json";
  // The second replacement runs while the first one writes; each renames its own whole file.
  auto outer = replace_file(doc, [&](int fd) -> std::expected<void, OsError> {
    if (auto w = write_all(fd, "first, "); !w) return w;
    auto inner = replace_file(doc, "second");
    EXPECT_TRUE(inner);
    EXPECT_EQ(read_file(doc), "second");
    return write_all(fd, "whole");
  });
  ASSERT_TRUE(outer);
  EXPECT_EQ(read_file(doc), "first, whole");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"doc.json", "doc.json.lock"}));
}

TEST(ReplaceFile, AFailedWriteRemovesItsTemporaryFile) {
  TempDir dir;
  const auto doc = dir / "doc.json";
  write_file(doc, "old");
  auto r = replace_file(doc, [](int fd) -> std::expected<void, OsError> {
    (void)write_all(fd, "half");
    return std::unexpected(OsError(EIO));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, ReplaceError::Step::Write);
  EXPECT_EQ(r.error().error.code(), EIO);
  EXPECT_EQ(read_file(doc), "old");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"doc.json", "doc.json.lock"}));

  auto missing = replace_file(dir / "none" / "doc.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, ReplaceError::Step::Create);
  EXPECT_EQ(missing.error().error.code(), ENOENT);
}

TEST(ReplaceFile, KeepsTheModeAndOwnerOfTheReplacedFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
  TempDir dir;
  const auto doc = dir / "doc.json";
  write_file(doc, "old");
  ASSERT_EQ(::chown(doc.c_str(), 1000, 1001), 0);
  ASSERT_EQ(::chmod(doc.c_str(), 0640), 0);
  const ino_t old_inode = stat_of(doc).st_ino;
  ASSERT_TRUE(replace_file(doc, "new"));
  struct stat st = stat_of(doc);
  EXPECT_NE(st.st_ino, old_inode);
  EXPECT_EQ(std::tuple(st.st_mode & 07777, st.st_uid, st.st_gid), std::tuple(0640u, 1000u, 1001u));
  EXPECT_EQ(read_file(doc), "new");
}

// What makes the replacement write into the file its names lead to instead of renaming over it.
TEST(ReplaceFile, WritesInPlaceWhereARenameWouldLoseSomething) {
  const bool root = ::geteuid() == 0;
  struct Row {
    const char* name;
    bool needs_root;
    // Makes the document (written "old") what the row is about; returns the path to check
    // through, which must see the new contents.
    std::function<std::filesystem::path(const TempDir&, const std::filesystem::path&)> setup;
    // The replacement runs in a child without the capabilities that let root give a file to
    // another owner.
    bool without_privileges = false;
  };
  const Row rows[] = {
      {"a file with another name", false,
       [](const TempDir& dir, const std::filesystem::path& doc) {
         std::filesystem::create_hard_link(doc, dir / "other-name");
         return dir / "other-name";
       }},
      {"a file whose owner the writer cannot give (not root, another owner)", true,
       [](const TempDir&, const std::filesystem::path& doc) {
         // Another user's file that anyone may write.
         EXPECT_EQ(::chown(doc.c_str(), 1000, 1000), 0);
         EXPECT_EQ(::chmod(doc.c_str(), 0666), 0);
         return doc;
       },
       true},
  };
  for (const Row& row : rows) {
    if (row.needs_root && !root) continue;
    TempDir dir;
    const auto doc = dir / "doc.json";
    write_file(doc, "old");
    const auto through = row.setup(dir, doc);
    const struct stat before = stat_of(doc);
    const auto names = names_in(dir.path());
    if (row.without_privileges) {
      int code = test_support::without_permission_override(
          [&] { return replace_file(doc, "new") ? 0 : 1; });
      EXPECT_EQ(code, 0) << row.name;
    } else {
      EXPECT_TRUE(replace_file(doc, "new")) << row.name;
    }
    const struct stat after = stat_of(doc);
    EXPECT_EQ(after.st_ino, before.st_ino) << row.name;
    EXPECT_EQ(std::tuple(after.st_uid, after.st_gid, after.st_mode),
              std::tuple(before.st_uid, before.st_gid, before.st_mode))
        << row.name;
    EXPECT_EQ(read_file(through), "new") << row.name;
    // The writers' lock file is made before a call finds that it cannot give the owner.
    auto names_after = names_in(dir.path());
    names_after.erase("doc.json.lock");
    EXPECT_EQ(names_after, names) << row.name;
  }
}

}  // namespace
}  // namespace platform
