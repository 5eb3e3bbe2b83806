/*
 * Tests of Backup, driving its public methods on real trees in temporary directories and checking
 * what lands on disk and in the captured log. They cover the mapping of destination paths into the
 * backup tree and the recording of added entries into the removal list. They also cover saves of
 * files, links and directory trees, the extending of a backup an earlier run left, and the
 * batching of changes behind `then` and `settle` together with the settling that `inspect` does.
 * The last test checks how CopyError carries and renders the error it wraps.
 */
#include "open/orv-tools/src/backup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "open/orv-tools/src/copy.hpp"
#include "open/orv-tools/src/tree_walk.hpp"
#include "platform/fs/fs.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace orv_tools {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

using test_support::mode_of;

// The shared capture of "target: message" lines; each test that checks log lines clears it just
// before the steps it checks.
std::vector<std::string>& logged() { return test_support::target_message_log(); }
// The comma expression installs the text-log capture during static initialisation, so it is in
// place before any test runs; the flag only gives that call a place to happen.
const bool kCaptureInstalled = (test_support::text_log_capture(), true);

// The link's own text, unresolved, so a relative target such as "../rel/target" compares exactly
// as it was written.
std::string link_text(const fs::path& p) { return fs::read_symlink(p).native(); }

// The base is matched by components after normalising: "/a//b/./c/" gives "c" below the root,
// while "/a/bc" fails because "bc" is not the component "b". A relative path is not under an
// absolute base, and without a root there is no place at all.
TEST(BackupTest, StripAndJoinComparesComponents) {
  Backup b("/a/b", fs::path("/bk/rootfs"));
  EXPECT_EQ(b.strip_and_join("/a/b/c/d"), fs::path("/bk/rootfs/c/d"));
  EXPECT_EQ(b.strip_and_join("/a//b/./c/"), fs::path("/bk/rootfs/c"));
  EXPECT_EQ(b.strip_and_join("/a/bc"), std::nullopt);
  EXPECT_EQ(b.strip_and_join("a/b/c"), std::nullopt);
  EXPECT_EQ(Backup("/a/b", std::nullopt).strip_and_join("/a/b/c"), std::nullopt);
}

// "usr/lib/x" and "usr/lib/y/z" are covered by the recorded "usr/lib" and skipped, but "usr/lib64"
// is not, since the test is by component and not by string prefix. Each recorded entry logs one
// "(-)" line.
TEST(BackupTest, RecordNewEntrySkipsPathsUnderARecordedOne) {
  logged().clear();
  Backup b("dest", std::nullopt);
  for (const char* t : {"dest/usr/lib", "dest/usr/lib/x", "dest/usr/lib64", "dest/usr/lib/y/z"})
    ASSERT_TRUE(b.record_new_entry(t));
  EXPECT_EQ(b.new_entries(), (std::vector<fs::path>{"usr/lib", "usr/lib64"}));
  EXPECT_EQ(logged(), (std::vector<std::string>{"orv_tools::backup: (-) usr/lib",
                                                "orv_tools::backup: (-) usr/lib64"}));

  logged().clear();
  // Without a backup root the destination itself may be recorded, as the empty relative path, and
  // it then covers "a/b" and everything else below it.
  Backup missing_dest("dest", std::nullopt);
  ASSERT_TRUE(missing_dest.record_new_entry("dest/"));
  ASSERT_TRUE(missing_dest.record_new_entry("dest/a/b"));
  EXPECT_EQ(missing_dest.new_entries(), (std::vector<fs::path>{""}));
  EXPECT_EQ(logged(), (std::vector<std::string>{"orv_tools::backup: (-) "}));
}

// The refusal exists only where a removal list may be written; a root-less Backup accepts the same
// name.
TEST(BackupTest, RecordNewEntryRefusesNamesTheListCannotHoldOnlyWithABackup) {
  Backup with_backup("dest", fs::path("bk/rootfs"));
  auto r = with_backup.record_new_entry("dest/a\nb");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->message(),
            "cannot record a\nb in the backup's removal list: the name contains a line break");
  EXPECT_TRUE(with_backup.new_entries().empty());
  Backup without("dest", std::nullopt);
  EXPECT_TRUE(without.record_new_entry("dest/a\nb"));
}

// A path outside the base throws logic_error instead of returning an error result, for saves and
// records alike.
TEST(BackupTest, PathOutsideTheBaseIsAFaultOfTheProgram) {
  Backup b("dest", fs::path("bk"));
  EXPECT_THROW((void)b.backup_and_remove_file("other/x"), std::logic_error);
  EXPECT_THROW((void)b.record_new_entry("other/x"), std::logic_error);
}

// A file keeps its content and mode bits (0741 here) in the save, and a link keeps its text byte
// for byte. Each save logs its tag ("f" or "s"), the original and the backup directory that
// receives it.
TEST(BackupTest, FileAndLinkAreSavedThenRemoved) {
  TempDir t;
  fs::create_directories(t / "dest/etc");
  write_file(t / "dest/etc/a", "old");
  ::chmod((t / "dest/etc/a").c_str(), 0741);
  fs::create_symlink("../rel/target", t / "dest/etc/l");
  Backup b(t / "dest", t / "bk/rootfs");
  logged().clear();
  ASSERT_TRUE(b.backup_and_remove_file(t / "dest/etc/a"));
  ASSERT_TRUE(b.backup_and_remove_symlink(t / "dest/etc/l"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "dest/etc/a")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "dest/etc/l")));
  EXPECT_EQ(read_file(t / "bk/rootfs/etc/a"), "old");
  EXPECT_EQ(mode_of(t / "bk/rootfs/etc/a"), 0741u);
  EXPECT_EQ(link_text(t / "bk/rootfs/etc/l"), "../rel/target");
  std::string bk = (t / "bk/rootfs/etc").native();
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "orv_tools::backup: (f) " + (t / "dest/etc/a").native() + " -> " + bk,
                          "orv_tools::backup: (s) " + (t / "dest/etc/l").native() + " -> " + bk}));

  // A second run into the same backup: the saves there are the older versions and stay; the
  // entries go all the same.
  write_file(t / "dest/etc/a", "newer");
  fs::create_symlink("x", t / "dest/etc/l");
  fs::create_directories(t / "dest/etc/d");
  write_file(t / "dest/etc/d/f", "newer");
  // A second Backup over the same tree: the saves already there are the older versions, so they
  // stay while the new entries are still removed.
  Backup again(t / "dest", t / "bk/rootfs");
  ASSERT_TRUE(again.backup_and_remove_file(t / "dest/etc/a"));
  ASSERT_TRUE(again.backup_and_remove_symlink(t / "dest/etc/l"));
  EXPECT_EQ(read_file(t / "bk/rootfs/etc/a"), "old");
  EXPECT_EQ(link_text(t / "bk/rootfs/etc/l"), "../rel/target");
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "dest/etc/a")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "dest/etc/l")));
  // A directory saved over a file of an earlier save: it stays, the directory is not saved.
  fs::rename(t / "dest/etc/d", t / "dest/etc/a");
  ASSERT_TRUE(again.backup_and_remove_dir(t / "dest/etc/a"));
  ASSERT_TRUE(again.settle());
  EXPECT_EQ(read_file(t / "bk/rootfs/etc/a"), "old");
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "dest/etc/a")));
}

// The backup tree already holds an earlier save of etc with "a" and "sub/c". Saving the whole etc
// keeps those older files and adds only "b", which had no save.
TEST(BackupTest, ADirectorySavedIntoAnEarlierSaveKeepsWhatThatOneHolds) {
  TempDir t;
  fs::create_directories(t / "dest/etc/sub");
  write_file(t / "dest/etc/a", "newer a");
  write_file(t / "dest/etc/b", "b");
  write_file(t / "dest/etc/sub/c", "newer c");
  fs::create_directories(t / "bk/rootfs/etc/sub");
  write_file(t / "bk/rootfs/etc/a", "old a");
  write_file(t / "bk/rootfs/etc/sub/c", "old c");
  Backup b(t / "dest", t / "bk/rootfs");
  ASSERT_TRUE(b.backup_and_remove_dir(t / "dest/etc"));
  ASSERT_TRUE(b.settle());
  EXPECT_FALSE(fs::exists(t / "dest/etc"));
  EXPECT_EQ(read_file(t / "bk/rootfs/etc/a"), "old a");
  EXPECT_EQ(read_file(t / "bk/rootfs/etc/sub/c"), "old c");
  EXPECT_EQ(read_file(t / "bk/rootfs/etc/b"), "b");
}

// The earlier list holds an exact line, an escaped name and a glob; entries at or below what they
// name are removed without any save. "etc/other" matches none of them and is saved.
TEST(BackupTest, WhatTheBackupBeingExtendedAddedIsNeitherSavedNorRecordedAgain) {
  TempDir t;
  fs::create_directories(t / "dest/usr/share/pkg");
  fs::create_directories(t / "dest/etc");
  write_file(t / "dest/usr/share/pkg/f", "half written");
  write_file(t / "dest/etc/a[1]", "half written");
  write_file(t / "dest/etc/other", "original");
  write_file(t / "dest/etc/b.new", "half written");
  write_file(t / "list", "usr/share/pkg\netc/a\\[1\\]\netc/*.new\n");
  auto earlier = load_removal_list(t / "list");
  ASSERT_TRUE(earlier);
  Backup b(t / "dest", t / "bk/rootfs");
  b.record_into(t / "list");
  b.extend(std::move(*earlier));
  ASSERT_TRUE(b.backup_and_remove_file(t / "dest/usr/share/pkg/f"));
  ASSERT_TRUE(b.backup_and_remove_file(t / "dest/etc/a[1]"));
  ASSERT_TRUE(b.backup_and_remove_file(t / "dest/etc/b.new"));
  ASSERT_TRUE(b.backup_and_remove_file(t / "dest/etc/other"));
  ASSERT_TRUE(b.settle());
  EXPECT_FALSE(fs::exists(t / "bk/rootfs/usr"));
  EXPECT_FALSE(fs::exists(t / "bk/rootfs/etc/a[1]"));
  EXPECT_FALSE(fs::exists(t / "bk/rootfs/etc/b.new"));
  EXPECT_EQ(read_file(t / "bk/rootfs/etc/other"), "original");
  // These are covered by the earlier list, so no line is appended for them.
  for (const char* e : {"dest/usr/share/pkg/f", "dest/usr/share/pkg", "dest/etc/a[1]"})
    ASSERT_TRUE(b.record_new_entry(t / e));
  // "etc/a1" is appended: the escaped line "etc/a\[1\]" names only the literal "a[1]", so it does
  // not match "a1".
  ASSERT_TRUE(b.record_new_entry(t / "dest/etc/a1"));
  ASSERT_TRUE(b.close_list());
  EXPECT_EQ(read_file(t / "list"), "usr/share/pkg\netc/a\\[1\\]\netc/*.new\netc/a1\n");
}

// With no root, each operation only removes, and no step line is logged.
TEST(BackupTest, WithoutARootOperationsOnlyRemoveAndLogNothing) {
  TempDir t;
  fs::create_directories(t / "dest/d/sub");
  write_file(t / "dest/f", "x");
  Backup b(t / "dest", std::nullopt);
  logged().clear();
  ASSERT_TRUE(b.backup_and_remove_file(t / "dest/f"));
  ASSERT_TRUE(b.backup_and_remove_dir(t / "dest/d"));
  EXPECT_TRUE(fs::is_empty(t / "dest"));
  EXPECT_TRUE(logged().empty());
}

// Links planted in the backup tree: "etc" leads elsewhere, so the save into it is refused and
// "dest/etc/a" stays. "b" already has a save (a link), which counts as the older version, so
// "dest/b" is removed without writing through that link.
TEST(BackupTest, NothingIsWrittenThroughALinkInsideTheBackupTree) {
  TempDir t;
  fs::create_directories(t / "dest/etc");
  fs::create_directories(t / "outside");
  fs::create_directories(t / "bk/rootfs");
  write_file(t / "dest/etc/a", "data");
  write_file(t / "dest/b", "data");
  // An earlier run saved DEST/etc as a link; a file's old place is a link as well.
  fs::create_symlink(t / "outside", t / "bk/rootfs/etc");
  fs::create_symlink(t / "outside/b", t / "bk/rootfs/b");
  Backup b(t / "dest", t / "bk/rootfs");
  EXPECT_FALSE(b.backup_and_remove_file(t / "dest/etc/a"));
  // The saved link is the older version of `b`: it stays as it is, nothing written through it.
  EXPECT_TRUE(b.backup_and_remove_file(t / "dest/b"));
  EXPECT_TRUE(fs::is_empty(t / "outside"));
  EXPECT_EQ(read_file(t / "dest/etc/a"), "data");
  EXPECT_EQ(link_text(t / "bk/rootfs/b"), (t / "outside/b").native());
}

// A tree with modes 0700, 0500 and 0600, a link to a directory outside, and a fifo. The save keeps
// each mode, copies the link as a link, leaves the fifo out, and the removal leaves the link's
// target untouched. A single "(d)" line names the backup root as the directory that receives "t".
TEST(BackupTest, DirectoryTreeIsSavedWithItsModesAndRemovedWithoutFollowingLinks) {
  TempDir t;
  fs::create_directories(t / "dest/t/private/deep");
  fs::create_directories(t / "elsewhere");
  write_file(t / "elsewhere/keep", "k");
  write_file(t / "dest/t/private/deep/f", "f");
  ::chmod((t / "dest/t/private/deep/f").c_str(), 0600);
  fs::create_symlink(t / "elsewhere", t / "dest/t/to_dir");
  ASSERT_EQ(::mkfifo((t / "dest/t/fifo").c_str(), 0644), 0);
  ::chmod((t / "dest/t/private").c_str(), 0700);
  ::chmod((t / "dest/t/private/deep").c_str(), 0500);
  Backup b(t / "dest", t / "bk/rootfs");
  logged().clear();
  ASSERT_TRUE(b.backup_and_remove_dir(t / "dest/t"));
  ASSERT_TRUE(b.settle());
  EXPECT_EQ(logged(),
            (std::vector<std::string>{"orv_tools::backup: (d) " + (t / "dest/t").native() + " -> " +
                                      (t / "bk/rootfs").native()}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "dest/t")));
  EXPECT_EQ(read_file(t / "elsewhere/keep"), "k");
  EXPECT_EQ(read_file(t / "bk/rootfs/t/private/deep/f"), "f");
  EXPECT_EQ(mode_of(t / "bk/rootfs/t/private"), 0700u);
  EXPECT_EQ(mode_of(t / "bk/rootfs/t/private/deep"), 0500u);
  EXPECT_EQ(mode_of(t / "bk/rootfs/t/private/deep/f"), 0600u);
  EXPECT_EQ(link_text(t / "bk/rootfs/t/to_dir"), (t / "elsewhere").native());
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "bk/rootfs/t/fifo")));
}

// lstat, so this is the entry's own inode; an unchanged inode after the save shows the directory
// was renamed rather than copied.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// A directory on the backup's file system is renamed into the backup unless that would save
// something other than the copy does; either way the saved tree is the same.
TEST(BackupTest, DirectoryIsMovedWholeOnlyWhereTheCopyWouldSaveTheSame) {
  // `moved`: whether a rename is expected where mount ids can be read.
  struct Case {
    const char* name;
    bool moved;
  };
  const Case cases[] = {
      {"plain", true},
      {"fifo", false},          // the copy leaves it out
      {"second name", false},   // writing through the other name must not change the save
      {"earlier save", false},  // an entry the same run saved there already stays beside
  };
  // Where mount ids cannot be read (an old kernel, a user-mode emulator) nothing can show that
  // no mount lies inside a directory, and none is moved whole.
  TempDir probe;
  // Probed once on a fresh temporary directory, since whether mount ids are readable is the same
  // for each case.
  auto marks = platform::entry_marks(probe.path());
  ASSERT_TRUE(marks);
  const bool ids_known = marks->mount_id.has_value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    fs::create_directories(t / "dest/t/sub");
    fs::create_directories(t / "bk/rootfs");
    write_file(t / "dest/t/sub/f", "f");
    ::chmod((t / "dest/t/sub/f").c_str(), 0640);
    ::chmod((t / "dest/t/sub").c_str(), 0750);
    fs::create_symlink("sub/f", t / "dest/t/l");
    std::string name = c.name;
    if (name == "fifo") {
      ASSERT_EQ(::mkfifo((t / "dest/t/p").c_str(), 0644), 0);
    }
    // A hard link outside the tree; the check at the end writes through it to show that the save
    // is a separate copy.
    if (name == "second name") fs::create_hard_link(t / "dest/t/sub/f", t / "dest/other");
    if (name == "earlier save") {
      fs::create_directories(t / "bk/rootfs/t");
      write_file(t / "bk/rootfs/t/saved", "saved before");
    }
    ino_t before = inode_of(t / "dest/t");
    Backup b(t / "dest", t / "bk/rootfs");
    ASSERT_TRUE(b.backup_and_remove_dir(t / "dest/t"));
    ASSERT_TRUE(b.settle());
    ASSERT_TRUE(b.end_run(false));
    EXPECT_FALSE(fs::exists(fs::symlink_status(t / "dest/t")));
    // For "plain" with ids known, the saved "t" has the inode the destination's "t" had before;
    // every other case, and every case without ids, compares unequal.
    EXPECT_EQ(inode_of(t / "bk/rootfs/t") == before, c.moved && ids_known);
    EXPECT_EQ(read_file(t / "bk/rootfs/t/sub/f"), "f");
    EXPECT_EQ(mode_of(t / "bk/rootfs/t/sub/f"), 0640u);
    EXPECT_EQ(mode_of(t / "bk/rootfs/t/sub"), 0750u);
    EXPECT_EQ(link_text(t / "bk/rootfs/t/l"), "sub/f");
    EXPECT_FALSE(fs::exists(fs::symlink_status(t / "bk/rootfs/t/p")));
    if (name == "second name") {
      write_file(t / "dest/other", "changed");
      EXPECT_EQ(read_file(t / "bk/rootfs/t/sub/f"), "f");
    }
    if (name == "earlier save") {
      EXPECT_EQ(read_file(t / "bk/rootfs/t/saved"), "saved before");
    }
    // Only "rootfs" remains in "bk": end_run removed the directory of saves in progress that lies
    // beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(t / "bk"), fs::directory_iterator()), 1);
  }
}

// A file with a second name is saved as a copy, which waits for the batch's sync before its
// original goes; a change of the destination waits behind it.
TEST(BackupTest, ChangesWaitForTheirBatchAndAFailureTakesBackTheSavesOfWhatStays) {
  // Each file has a second name, so it is saved as a copy and its removal waits for the batch's
  // sync.
  TempDir t;
  fs::create_directories(t / "dest");
  for (const char* name : {"a", "b"}) {
    write_file(t / "dest" / name, std::string("old ") + name);
    fs::create_hard_link(t / "dest" / name, t / "dest" / (std::string(name) + "2"));
  }
  Backup b(t / "dest", t / "bk/rootfs");
  ASSERT_TRUE(b.make_root());
  std::vector<std::string> ran;
  ASSERT_TRUE(b.backup_and_remove_file(t / "dest/a"));
  // This change fails; everything queued after it must not run.
  ASSERT_TRUE(b.then([&]() -> platform::Result<void> {
    ran.push_back("first");
    return platform::fail(platform::MessageError("no room"));
  }));
  ASSERT_TRUE(b.backup_and_remove_file(t / "dest/b"));
  ASSERT_TRUE(b.then([&]() -> platform::Result<void> {
    ran.push_back("second");
    return {};
  }));
  // Nothing of the batch is done yet, and no save is in its place.
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(read_file(t / "dest/a"), "old a");
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "bk/rootfs/a")));
  // Settle puts both saves in place, removes "a", runs "first" and stops at its failure. The
  // removal of "b" and "second" never run, so b's save is deleted again because its original is
  // still there.
  auto r = b.settle();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->message(), "no room");
  EXPECT_EQ(ran, std::vector<std::string>{"first"});
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "dest/a")));
  EXPECT_EQ(read_file(t / "bk/rootfs/a"), "old a");
  EXPECT_EQ(read_file(t / "dest/b"), "old b");
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "bk/rootfs/b")));
  // The saves of the batch are settled or deleted, so the directory of saves in progress is empty
  // and goes.
  ASSERT_TRUE(b.end_run(false));
  EXPECT_EQ(std::distance(fs::directory_iterator(t / "bk"), fs::directory_iterator()), 1);
  // With nothing waiting a change runs at once.
  ASSERT_TRUE(b.then([&]() -> platform::Result<void> {
    ran.push_back("third");
    return {};
  }));
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "third"}));
}

// Each row queues one change at one place and then looks at another; the look settles exactly when
// the waiting change may touch the entry looked at.
TEST(BackupTest, AnEntryIsLookedAtWithTheWaitingChangesThatReachItDone) {
  TempDir t;
  fs::create_directories(t / "dest/usr/lib");
  fs::create_directories(t / "dest/etc");
  fs::create_directory_symlink("usr/lib", t / "dest/lib");
  Backup b(t / "dest", t / "bk/rootfs");
  ASSERT_TRUE(b.make_root());
  b.record_into(t / "bk/list");
  int waiting = 0;
  // A change that waits (its removal-list line is not yet synced) at the entry looked at.
  auto wait_at = [&](const char* rel, bool links) {
    auto settled = b.inspect(t / "dest" / rel, links);
    ASSERT_TRUE(settled);
    ASSERT_FALSE(*settled);
    ASSERT_TRUE(b.record_new_entry(t / "dest" / rel));
    ASSERT_TRUE(b.then([&]() -> platform::Result<void> {
      --waiting;
      return {};
    }));
    ++waiting;
  };
  struct Row {
    const char* waits;
    bool waits_links;
    const char* looked_at;
    bool links;
    bool settles;
  };
  // For example, "lib/x2" waits at "usr/lib/x2" (lib is followed), so looking at "usr/lib/x2"
  // settles. Looking at "lib/u" with links reaches "usr/lib/u", which is not "etc/u", so that look
  // does not settle.
  for (const Row& row : {
           Row{"lib/x", true, "etc/x", false, false},            // elsewhere: the batch goes on
           Row{"lib/x2", true, "usr/lib/x2", false, true},       // the same file by another path
           Row{"usr/lib/y", false, "usr", false, true},          // below the entry looked at
           Row{"usr/lib/z", false, "usr/lib/z/w", false, true},  // above it
           Row{"lib", false, "lib/v", true, true},               // the link on the way
           Row{"etc/u", false, "lib/u", true, false},            // a link to elsewhere
       }) {
    SCOPED_TRACE(row.looked_at);
    wait_at(row.waits, row.waits_links);
    auto settled = b.inspect(t / "dest" / row.looked_at, row.links);
    ASSERT_TRUE(settled);
    EXPECT_EQ(*settled, row.settles);
    // A look that settles runs the waiting change; otherwise it still waits until the explicit
    // settle below.
    EXPECT_EQ(waiting, row.settles ? 0 : 1);
    ASSERT_TRUE(b.settle());
    ASSERT_EQ(waiting, 0);
  }
}

// A fifo given as a directory ends in ENOTDIR, whose message carries errno 20.
TEST(BackupTest, RemovingAFifoAsADirectoryFailsWithNotADirectory) {
  TempDir t;
  fs::create_directories(t / "dest");
  ASSERT_EQ(::mkfifo((t / "dest/p").c_str(), 0644), 0);
  Backup b(t / "dest", t / "bk/rootfs");
  auto r = b.backup_and_remove_dir(t / "dest/p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->message(), "Not a directory (os error 20)");
}

// Each entry's line is written when it is recorded, with escapes: "[" and "]" in "a[1]", a leading
// "#", a trailing space. "etc/a[1]/inside" is covered by an earlier line and gets none.
TEST(BackupTest, RemoveListGetsOneEscapedLinePerEntryAsSoonAsItIsRecorded) {
  TempDir t;
  Backup b(t / "dest", t / "bk/rootfs");
  b.record_into(t / "list");
  ASSERT_TRUE(b.record_new_entry(t / "dest/etc/a[1]"));
  // Before the entry is made and long before the run ends: a killed run still undoes it.
  EXPECT_EQ(read_file(t / "list"), "etc/a\\[1\\]\n");
  for (const char* e : {"dest/d[x]/#n", "dest/etc/a[1]/inside", "dest/sp "})
    ASSERT_TRUE(b.record_new_entry(t / e));
  ASSERT_TRUE(b.close_list());
  EXPECT_EQ(read_file(t / "list"), "etc/a\\[1\\]\nd[x]/\\#n\nsp\\ \n");

  // A list already there is extended; its last line without a "\n" was cut short and goes.
  write_file(t / "list", "left from before\nus");
  Backup more(t / "dest", t / "bk/rootfs");
  more.record_into(t / "list");
  ASSERT_TRUE(more.record_new_entry(t / "dest/usr/share/x"));
  ASSERT_TRUE(more.close_list());
  EXPECT_EQ(read_file(t / "list"), "left from before\nusr/share/x\n");

  // With nothing recorded, the list file is never created.
  Backup none(t / "dest", t / "bk/rootfs");
  none.record_into(t / "untouched");
  ASSERT_TRUE(none.close_list());
  EXPECT_FALSE(fs::exists(t / "untouched"));
}

// An Io variant renders its OS error's message and has no source. A WalkDir variant adds the path
// in the colon-joined chain, followed by the OS message of its cause.
TEST(CopyErrorTest, VariantsCarryTheirErrorUnchanged) {
  auto os = platform::share(platform::OsError(ENOENT));
  CopyError io = CopyError(CopyError::Kind::Io, os);
  EXPECT_EQ(io.kind(), CopyError::Kind::Io);
  EXPECT_EQ(io.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(io.source(), nullptr);
  EXPECT_EQ(io.debug().rfind("Io(Os {", 0), 0u) << io.debug();

  CopyError walk =
      CopyError(CopyError::Kind::WalkDir, platform::share(WalkError("src/rootfs", os)));
  EXPECT_EQ(platform::render_colon_chain(walk),
            "IO error for operation on src/rootfs: No such file or directory (os error 2): No "
            "such file or directory (os error 2)");
  EXPECT_EQ(walk.debug().rfind("WalkDir(WalkError {", 0), 0u) << walk.debug();
}

}  // namespace
}  // namespace orv_tools
