/*
 * Tests the copy command end to end on temporary trees. The removal phase is run alone through
 * load_removal_list and apply_remove_list, and whole runs go through run_copy with a CommandCopy
 * naming source, dest and an optional backup directory. Each case builds SRC/rootfs, DEST and
 * sometimes SRC/remove.list, runs once, then checks listings, file contents, modes, the backup's
 * rootfs tree and its remove.list. Log lines are captured into one shared vector that tests clear
 * before the run they inspect. Several tests apply the backup with a second run_copy whose source
 * is the backup directory and expect DEST's earlier listing back.
 */
#include "open/orv-tools/src/copy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "tests/support/log_capture.hpp"
#include "tests/support/privileges.hpp"
#include "tests/support/temp_dir.hpp"

namespace orv_tools {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

using test_support::mode_of;

// The captured log is shared by every test and keeps growing, so a test that counts or reads
// entries clears it first.
std::vector<std::string>& logged() { return test_support::target_message_log(); }
// Running text_log_capture during static initialization installs the capture before any test body
// runs; the bool exists only to force that call.
const bool kCaptureInstalled = (test_support::text_log_capture(), true);

// symlink_status makes a dangling link count as present, where fs::exists on the path would follow
// it and report false.
bool present(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

// Every entry below `root`, relative, links not followed.
std::set<std::string> listing(const fs::path& root) {
  std::set<std::string> out;
  // The iterator does not follow directory links by default, so a link to a directory is listed
  // once and its target's contents are not listed again under it.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it)
    out.insert(it->path().lexically_relative(root).native());
  return out;
}

// DEST for the removal-list cases.
void make_removal_fixture(const fs::path& dest) {
  // etc holds several kinds of entries whose names end in .conf: files (one hidden, named just
  // .conf), a directory, a link to ../real and a FIFO. etc/sub holds deeper matches, so a case can
  // show that only direct children of the named directory are touched.
  fs::create_directories(dest / "etc/sub");
  fs::create_directories(dest / "etc/dir.conf");
  fs::create_directories(dest / "real");
  for (const char* f : {"etc/a.conf", "etc/.conf", "etc/b.txt", "etc/sub/c.conf", "etc/sub/x",
                        "etc/dir.conf/inner", "#notes", "keep", "real/r"})
    write_file(dest / f, "x");
  fs::create_symlink("../real", dest / "etc/link.conf");
  // An ASSERT failure here only returns from this helper; the calling test goes on with a partial
  // fixture.
  ASSERT_EQ(::mkfifo((dest / "etc/fifo.conf").c_str(), 0644), 0);
}

TEST(RemovalPhaseTest, EachLineRemovesTheDirectChildrenItNames) {
  const std::pair<std::string, std::set<std::string>> cases[] = {
      {"etc/*.conf",
       {"etc/a.conf", "etc/.conf", "etc/dir.conf", "etc/dir.conf/inner", "etc/link.conf"}},
      {"etc/{a,b}.*", {"etc/a.conf", "etc/b.txt"}},
      {"etc/*/x", {}},
      {"missing/dir/a", {}},
      {"#notes", {}},
      {"\\#notes", {"#notes"}},
      {"!keep", {}},
      {"etc/ ", {}},
      {"etc/b.txt/", {"etc/b.txt"}},
      {"etc//sub/./c.conf\r", {"etc/sub/c.conf"}},
      {"etc/fifo.conf", {}},
      {"etc/sub", {"etc/sub", "etc/sub/c.conf", "etc/sub/x"}},
  };
  for (const auto& [line, removed] : cases) {
    // A fresh TempDir per line keeps one case's removals out of the next case's listing.
    TempDir t;
    make_removal_fixture(t / "dest");
    write_file(t / "remove.list", line + "\n");
    std::set<std::string> before = listing(t / "dest");
    auto rules = load_removal_list(t / "remove.list");
    ASSERT_TRUE(rules) << line;
    // No backup location is given here; the removal still runs, with nothing saved.
    Backup backup(t / "dest", std::nullopt);
    ASSERT_TRUE(apply_remove_list(*rules, t / "dest", backup)) << line;
    std::set<std::string> after = listing(t / "dest"), gone;
    for (const auto& p : before)
      if (!after.contains(p)) gone.insert(p);
    EXPECT_EQ(gone, removed) << "line '" << line << "'";
    // The removed link etc/link.conf pointed at real, so real/r keeping its content shows the link
    // was removed, not followed.
    EXPECT_EQ(read_file(t / "dest/real/r"), "x") << line;
  }
}

TEST(RemovalPhaseTest, BackupKeepsWhatTheListRemoved) {
  TempDir t;
  make_removal_fixture(t / "dest");
  write_file(t / "remove.list", "etc/*.conf\n");
  auto rules = load_removal_list(t / "remove.list");
  ASSERT_TRUE(rules);
  // The second argument is the tree where removed entries are saved, mirroring their paths under
  // DEST.
  Backup backup(t / "dest", t / "bk/rootfs");
  logged().clear();
  ASSERT_TRUE(apply_remove_list(*rules, t / "dest", backup));
  // The saved tree holds the parent etc, the removed directory with its contents, and the link
  // itself rather than what it leads to.
  EXPECT_EQ(listing(t / "bk/rootfs"),
            (std::set<std::string>{"etc", "etc/a.conf", "etc/.conf", "etc/dir.conf",
                                   "etc/dir.conf/inner", "etc/link.conf"}));
  EXPECT_EQ(fs::read_symlink(t / "bk/rootfs/etc/link.conf"), "../real");
  // Four log lines for a.conf, .conf, dir.conf and link.conf: one per removed direct child, none
  // for dir.conf/inner.
  EXPECT_EQ(logged().size(), 4u);  // nothing for the FIFO
}

// backup_dir is left unset when with_backup is false, so the run keeps no backup.
CommandCopy command(const TempDir& t, bool with_backup = true) {
  CommandCopy c;
  c.source = t / "src";
  c.dest = t / "dest";
  if (with_backup) c.backup_dir = t / "bk";
  return c;
}

const CopyError& copy_error(const platform::Result<void>& r) {
  // A reference dynamic_cast throws std::bad_cast when the error is not a CopyError, which fails
  // the test.
  return dynamic_cast<const CopyError&>(*r.error());
}

TEST(CopyCommandTest, ABadListOrAMissingOverlayChangesNothing) {
  const std::tuple<std::string, bool, CopyError::Kind, std::string> cases[] = {
      {"etc/a.conf\netc/a[\n", true, CopyError::Kind::Glob,
       "error parsing glob 'a[': error parsing glob '**/a[': unclosed character class; missing "
       "']'"},
      {"etc/a.conf\n../x\n", true, CopyError::Kind::Io,
       "removal list line 2: '../x' leaves the destination"},
      {"etc/a.conf\n\xFF\n", true, CopyError::Kind::Io, "stream did not contain valid UTF-8"},
      {"etc/a.conf\n", false, CopyError::Kind::WalkDir,
       "IO error for operation on {}: No such "
       "file or directory (os error 2)"},
  };
  for (const auto& [list, with_overlay, kind, message] : cases) {
    TempDir t;
    make_removal_fixture(t / "dest");
    fs::create_directories(t / "src");
    if (with_overlay) fs::create_directories(t / "src/rootfs");
    write_file(t / "src/remove.list", list);
    auto r = run_copy(command(t));
    ASSERT_FALSE(r) << list;
    EXPECT_EQ(copy_error(r).kind(), kind) << list;
    std::string expected = message;
    if (auto at = expected.find("{}"); at != std::string::npos)
      expected.replace(at, 2, (t / "src/rootfs").native());
    EXPECT_EQ(r.error()->message(), expected);
    // a.conf still existing and no bk directory show that the failure came before any removal or
    // backup.
    EXPECT_TRUE(present(t / "dest/etc/a.conf")) << list;
    EXPECT_FALSE(present(t / "bk")) << list;
  }
}

// Whatever its removal list: an update whose unpacking left no overlay root, or a mistyped
// name of the root, was not applied.
TEST(CopyCommandTest, ASourceWithoutItsOverlayRootFailsTheWalk) {
  // nullptr means no remove.list file at all; the other two are lists with nothing to remove.
  const char* const lists[] = {"", "\n\n", nullptr};
  for (bool with_backup : {false, true}) {
    for (const char* list : lists) {
      for (const char* rootfs_name : {"rootfs", "rootfs-typo"}) {
        TempDir t;
        make_removal_fixture(t / "dest");
        fs::create_directories(t / "src");
        // For the misspelled case a real rootfs exists, but the command names rootfs-typo, so the
        // walk starts at a missing path.
        if (rootfs_name != std::string("rootfs")) fs::create_directories(t / "src/rootfs");
        if (list) write_file(t / "src/remove.list", list);
        auto before = listing(t / "dest");
        CommandCopy c = command(t, with_backup);
        c.rootfs_name = rootfs_name;
        auto r = run_copy(c);
        ASSERT_FALSE(r) << rootfs_name;
        EXPECT_EQ(copy_error(r).kind(), CopyError::Kind::WalkDir);
        EXPECT_EQ(r.error()->message(), "IO error for operation on " +
                                            (t / "src" / rootfs_name).native() +
                                            ": No such file or directory (os error 2)");
        EXPECT_EQ(listing(t / "dest"), before);
        EXPECT_FALSE(present(t / "bk"));
      }
    }
  }
}

TEST(CopyCommandTest, ARemovalListLinkThatLeadsNowhereIsIgnored) {
  // "missing" gives a dangling link, and "remove.list" gives a link to itself. In both cases the
  // run succeeds as if there were no list, and the overlay is still applied.
  for (const char* link_text : {"missing", "remove.list"}) {
    TempDir t;
    fs::create_directories(t / "src/rootfs");
    write_file(t / "src/rootfs/f", "x");
    fs::create_directories(t / "dest");
    fs::create_symlink(link_text, t / "src/remove.list");
    auto r = run_copy(command(t, false));
    ASSERT_TRUE(r) << link_text << ": " << r.error()->message();
    EXPECT_EQ(read_file(t / "dest/f"), "x");
  }
}

TEST(CopyCommandTest, OverlayOutcomesByTargetAndSourceType) {
  TempDir t;
  ::umask(022);
  fs::path src = t / "src/rootfs", dest = t / "dest";
  fs::create_directories(src / "new_dir/inner");
  fs::create_directories(src / "through_link");
  fs::create_directories(src / "dir_over_file");
  fs::create_directories(dest / "old_tree/sub");
  fs::create_directories(dest / "real");
  write_file(src / "new_dir/inner/f", "n");
  write_file(src / "through_link/g", "g");
  write_file(src / "file_over_file", "new");
  write_file(src / "file_over_tree", "file");
  write_file(src / "file_over_dirlink", "file2");
  write_file(src / "exe", "#!/bin/sh\n");
  ::chmod((src / "exe").c_str(), 0777);
  ::chmod((src / "new_dir").c_str(), 0750);
  fs::create_symlink("../outside/target", src / "link_over_dangling");
  ASSERT_EQ(::mkfifo((src / "fifo_over_file").c_str(), 0644), 0);
  write_file(dest / "file_over_file", "old");
  write_file(dest / "old_tree/sub/t", "t");
  write_file(dest / "dir_over_file", "was a file");
  write_file(dest / "fifo_over_file", "plain");
  fs::create_symlink("real", dest / "through_link");
  fs::create_symlink("real", dest / "file_over_dirlink");
  fs::create_symlink("nowhere", dest / "link_over_dangling");
  // After the rename, DEST holds a directory tree where the overlay has the file file_over_tree.
  fs::rename(dest / "old_tree", dest / "file_over_tree");

  auto r = run_copy(command(t));
  ASSERT_TRUE(r) << r.error()->message();

  EXPECT_EQ(mode_of(dest / "new_dir"), 0750u);
  EXPECT_EQ(read_file(dest / "new_dir/inner/f"), "n");
  // DEST's through_link leads to a directory, so the overlay's directory through_link is entered
  // through the link, which is kept.
  EXPECT_EQ(read_file(dest / "real/g"), "g");  // written through the kept link
  EXPECT_TRUE(fs::is_symlink(dest / "through_link"));
  EXPECT_EQ(read_file(dest / "file_over_file"), "new");
  EXPECT_EQ(read_file(dest / "file_over_tree"), "file");
  EXPECT_EQ(read_file(dest / "file_over_dirlink"), "file2");
  // A directory in the overlay replaces a plain file; the FIFO in the overlay removes the file it
  // lands on and adds nothing in its place.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dest / "dir_over_file")));
  EXPECT_EQ(fs::read_symlink(dest / "link_over_dangling"), "../outside/target");
  EXPECT_EQ(mode_of(dest / "exe"), 0777u);  // the umask does not reduce a copied file
  EXPECT_FALSE(present(dest / "fifo_over_file"));

  // Each entry the run replaced is saved with its old content or link text; through_link is absent
  // because it was kept.
  fs::path bk = t / "bk/rootfs";
  EXPECT_EQ(read_file(bk / "file_over_file"), "old");
  EXPECT_EQ(read_file(bk / "file_over_tree/sub/t"), "t");
  EXPECT_EQ(fs::read_symlink(bk / "file_over_dirlink"), "real");
  EXPECT_EQ(fs::read_symlink(bk / "link_over_dangling"), "nowhere");
  EXPECT_EQ(read_file(bk / "dir_over_file"), "was a file");
  EXPECT_EQ(read_file(bk / "fifo_over_file"), "plain");
  EXPECT_FALSE(present(bk / "through_link"));

  // The backup's remove.list names what the run added where nothing stood, so applying the backup
  // removes those; lines are split on '\n'.
  std::string list = read_file(t / "bk/remove.list");
  std::set<std::string> lines;
  for (std::size_t at = 0, nl; (nl = list.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.insert(list.substr(at, nl - at));
  // through_link/g is recorded under its overlay path; the link leads to DEST/real. The new
  // directories are made under one name of the copy's own before they take their places: a
  // cut there leaves it over, and applying the backup removes it then.
  EXPECT_EQ(lines,
            (std::set<std::string>{"new_dir", "exe", "through_link/g", ".orv-tools.unfilled"}));
}

TEST(CopyCommandTest, MissingDestWithABackupRecordsTheOverlaysTopLevelEntries) {
  // The empty path cannot be a line of the backup's removal list (an empty line is skipped):
  // the entries under DEST are recorded instead, so that applying the backup removes them.
  TempDir t;
  fs::create_directories(t / "src/rootfs/a");
  write_file(t / "src/rootfs/a/f", "x");
  write_file(t / "src/rootfs/g", "y");
  CommandCopy c = command(t);
  c.dest = t / "deep/dest";
  logged().clear();
  ASSERT_TRUE(run_copy(c));
  EXPECT_EQ(read_file(t / "deep/dest/a/f"), "x");
  std::string list = read_file(t / "bk/remove.list");
  // The order of the two top-level entries is not fixed, so both orders are accepted.
  EXPECT_TRUE(list == "a\ng\n" || list == "g\na\n") << list;
  ASSERT_GE(logged().size(), 2u);
  // The first log line records DEST itself as a made directory, with a trailing slash.
  EXPECT_EQ(logged()[0], "orv_tools::copy: (d) " + (t / "deep/dest/").native());
  // A second run into another missing DEST, this time with no backup, checks what the backup
  // logger records in that case.
  c.dest = t / "other";
  c.backup_dir.reset();
  logged().clear();
  ASSERT_TRUE(run_copy(c));
  ASSERT_GE(logged().size(), 2u);
  EXPECT_EQ(logged()[0], "orv_tools::backup: (-) ") << "without a backup the root is recorded";
}

TEST(CopyCommandTest, DestThatIsAFileStopsBeforeTheOverlay) {
  TempDir t;
  fs::create_directories(t / "src/rootfs");
  write_file(t / "src/rootfs/f", "x");
  write_file(t / "dest", "a file");
  // DEST is a regular file, so the run fails with ENOTDIR and leaves the file's content as it was.
  auto r = run_copy(command(t, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(copy_error(r).kind(), CopyError::Kind::Io);
  EXPECT_EQ(r.error()->message(), "Not a directory (os error 20)");
  EXPECT_EQ(read_file(t / "dest"), "a file");
}

// ro (0500) and ro/sub (0555) could not be written into once their modes were set, so the run has
// to fill them first and apply the modes afterwards.
TEST(CopyCommandTest, ReadOnlyOverlayDirectoryIsFilledThenGetsItsMode) {
  TempDir t;
  fs::create_directories(t / "src/rootfs/ro/sub");
  write_file(t / "src/rootfs/ro/sub/f", "x");
  ::chmod((t / "src/rootfs/ro/sub").c_str(), 0555);
  ::chmod((t / "src/rootfs/ro").c_str(), 0500);
  fs::create_directories(t / "dest");
  {
    test_support::NoPermissionOverride modes_bind;  // root would fill a 0500 directory anyway
    ASSERT_TRUE(run_copy(command(t, false)));
  }
  EXPECT_EQ(mode_of(t / "dest/ro"), 0500u);
  EXPECT_EQ(mode_of(t / "dest/ro/sub"), 0555u);
  EXPECT_EQ(read_file(t / "dest/ro/sub/f"), "x");
}

TEST(CopyCommandTest, EntriesBesideANewDirectoryAreStillReplaced) {
  // Whatever order the directory lists them in, some existing target comes after a directory
  // the run created: only what lies inside that directory is known to be missing.
  TempDir t;
  fs::create_directories(t / "dest/a");
  fs::create_directories(t / "src/rootfs/a");
  // Eight old files and eight new directories share one directory, so however the directory's
  // entries are ordered, some existing file is reached after a directory the run created.
  for (int i = 0; i < 8; ++i) {
    std::string n = std::to_string(i);
    write_file(t / ("dest/a/old" + n), "before");
    write_file(t / ("src/rootfs/a/old" + n), "after");
    fs::create_directories(t / ("src/rootfs/a/new" + n + "/deeper"));
    write_file(t / ("src/rootfs/a/new" + n + "/deeper/f"), "inside");
  }
  ASSERT_TRUE(run_copy(command(t)));
  for (int i = 0; i < 8; ++i) {
    std::string n = std::to_string(i);
    EXPECT_EQ(read_file(t / ("dest/a/old" + n)), "after");
    EXPECT_EQ(read_file(t / ("bk/rootfs/a/old" + n)), "before");
    EXPECT_EQ(read_file(t / ("dest/a/new" + n + "/deeper/f")), "inside");
  }
  std::string list = read_file(t / "bk/remove.list");
  // The eight, and the one name they are made under in turn.
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 9) << list;
  // Only the top directories the run added are named; nothing inside them, such as "deeper", is
  // recorded.
  EXPECT_NE(list.find("a/.orv-tools.unfilled\n"), std::string::npos) << list;
  EXPECT_EQ(list.find("deeper"), std::string::npos) << list;
}

TEST(CopyCommandTest, AddOnlyRunBackupAppliesBack) {
  TempDir t;
  fs::create_directories(t / "src/rootfs/etc");
  fs::create_directories(t / "dest/etc");
  // The name a[1] contains glob brackets. Applying the backup removes it and keeps a1, so the
  // recorded name is taken literally rather than matched as a pattern against a1.
  write_file(t / "src/rootfs/etc/a[1]", "new");
  write_file(t / "dest/etc/a1", "keep me");
  ASSERT_TRUE(run_copy(command(t)));
  // bk/rootfs exists even though nothing was saved, so the backup can serve as the source of a
  // later copy.
  EXPECT_TRUE(fs::is_directory(t / "bk/rootfs"));
  CommandCopy back;
  back.source = t / "bk";
  back.dest = t / "dest";
  ASSERT_TRUE(run_copy(back));
  EXPECT_EQ(listing(t / "dest"), (std::set<std::string>{"etc", "etc/a1"}));
}

// Whether `p` carries the mark of a directory left unfilled (a root run's, or a user's).
bool marked(const fs::path& p) {
  // The attribute namespace depends on the effective uid: trusted for root, user otherwise.
  // lgetxattr with a null buffer returns the value's size or -1 and does not follow a final link.
  const char* name = ::geteuid() == 0 ? "trusted.orv-tools.unfilled" : "user.orv-tools.unfilled";
  return ::lgetxattr(p.c_str(), name, nullptr, 0) >= 0;
}

// A link of DEST that leads to a directory gives the directory the overlay adds there several
// names; the walk meets it under each, and it is made and finished once.
TEST(CopyCommandTest, ANewDirectoryReachedUnderSeveralNamesIsMadeOnce) {
  struct Layout {
    std::string real;                                        // the directory that holds the new one
    std::vector<std::pair<std::string, std::string>> links;  // a link and its text
    std::vector<std::string> names;                          // of `real`, in the overlay
  };
  // In the first layout lib leads to usr/lib, giving firmware two names. In the second, t/l2 leads
  // to t/l1, which leads to t/real, giving the directory three names.
  const Layout layouts[] = {
      {"usr/lib/firmware", {{"lib", "usr/lib"}}, {"usr/lib/firmware", "lib/firmware"}},
      {"t/real", {{"t/l1", "real"}, {"t/l2", "l1"}}, {"t/real", "t/l2", "t/l1"}},
  };
  for (const Layout& l : layouts) {
    for (bool with_backup : {false, true}) {
      SCOPED_TRACE(l.real + (with_backup ? ", with a backup" : ""));
      TempDir t;
      ::umask(022);
      fs::create_directories(t / "dest" / l.real);
      for (const auto& [name, text] : l.links) fs::create_symlink(text, t / "dest" / name);
      auto before = listing(t / "dest");
      // Each name puts its own file f<i> under new/sub with the same modes, so a single made
      // directory must end up holding every file.
      for (std::size_t i = 0; i < l.names.size(); ++i) {
        fs::path new_dir = t / "src/rootfs" / l.names[i] / "new";
        fs::create_directories(new_dir / "sub");
        write_file(new_dir / "sub" / ("f" + std::to_string(i)), "by " + l.names[i]);
        ::chmod((new_dir / "sub").c_str(), 0705);
        ::chmod(new_dir.c_str(), 0750);
      }
      auto r = run_copy(command(t, with_backup));
      ASSERT_TRUE(r) << r.error()->message();
      fs::path made = t / "dest" / l.real / "new";
      // Modes are applied once to the one directory, and no unfilled mark is left on it.
      EXPECT_EQ(mode_of(made), 0750u);
      EXPECT_EQ(mode_of(made / "sub"), 0705u);
      EXPECT_FALSE(marked(made));
      for (std::size_t i = 0; i < l.names.size(); ++i)
        EXPECT_EQ(read_file(made / "sub" / ("f" + std::to_string(i))), "by " + l.names[i]);
      if (!with_backup) continue;
      // Under no name is it taken for one an earlier run left, to be saved as it was.
      for (const std::string& name : l.names) EXPECT_FALSE(present(t / "bk/rootfs" / name / "new"));
      CommandCopy back;
      back.source = t / "bk";
      back.dest = t / "dest";
      ASSERT_TRUE(run_copy(back));
      // Applying the backup removes the added directory under every name and gives back DEST's
      // original listing.
      EXPECT_EQ(listing(t / "dest"), before);
    }
  }
}

// A run cut before it renamed a new directory into place leaves the name it made it under: the
// next run that makes a directory there removes that name first, when it is such a leftover.
TEST(CopyCommandTest, TheNameNewDirectoriesAreMadeUnderIsClearedOnlyOfALeftover) {
  enum class Left { EmptyDirectory, DirectoryWithAFile, File };
  for (Left left : {Left::EmptyDirectory, Left::DirectoryWithAFile, Left::File}) {
    for (bool with_backup : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(left)) + (with_backup ? ", backup" : ""));
      TempDir t;
      fs::create_directories(t / "dest/etc");
      fs::create_directories(t / "src/rootfs/etc/app");
      write_file(t / "src/rootfs/etc/app/conf", "conf");
      // A directory the overlay replaces: applying the backup makes it again beside the leftover
      // it puts back.
      fs::create_directories(t / "dest/etc/old");
      write_file(t / "dest/etc/old/f", "f");
      write_file(t / "src/rootfs/etc/old", "now a file");
      ::chmod((t / "src/rootfs/etc/app").c_str(), 0755);
      // New directories in DEST/etc are made under this name before being renamed into place, so a
      // leftover here stands in the run's way.
      fs::path making = t / "dest/etc/.orv-tools.unfilled";
      if (left == Left::File) {
        write_file(making, "mine");
      } else {
        fs::create_directory(making);
        ::chmod(making.c_str(), 01700);
        if (left == Left::DirectoryWithAFile) write_file(making / "f", "mine");
      }
      auto r = run_copy(command(t, with_backup));
      // Only an empty directory at the making name is taken as a leftover and removed; a directory
      // with a file, or a plain file, stops the run.
      if (left == Left::EmptyDirectory) {
        ASSERT_TRUE(r) << r.error()->message();
        EXPECT_FALSE(present(making));
        EXPECT_EQ(mode_of(t / "dest/etc/app"), 0755u);
        EXPECT_EQ(read_file(t / "dest/etc/app/conf"), "conf");
        if (!with_backup) continue;
        // Removed as any entry: applying the backup gives DEST back as the run found it.
        CommandCopy back;
        back.source = t / "bk";
        back.dest = t / "dest";
        ASSERT_TRUE(run_copy(back));
        EXPECT_EQ(listing(t / "dest"), (std::set<std::string>{"etc", "etc/.orv-tools.unfilled",
                                                              "etc/old", "etc/old/f"}));
        EXPECT_EQ(mode_of(making), 01700u);
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error()->message(),
                making.native() +
                    " is in the way of the directories the copy makes, and it is no leftover of "
                    "this program's");
      // The failed run leaves the user's content at the making name and does not create etc/app.
      EXPECT_EQ(read_file(left == Left::File ? making : making / "f"), "mine");
      EXPECT_FALSE(present(t / "dest/etc/app"));
    }
  }
}

// A missing DEST is made through the making name beside it, where a cut run's leftover is
// removed (without a save: it lies outside what a backup holds).
TEST(CopyCommandTest, AMissingDestIsMadeThroughTheMakingNameBesideIt) {
  for (bool with_backup : {false, true}) {
    TempDir t;
    fs::create_directories(t / "src/rootfs");
    write_file(t / "src/rootfs/f", "x");
    ::chmod((t / "src/rootfs").c_str(), 0750);
    // The leftover sits beside the missing DEST, in its parent directory.
    fs::create_directories(t / "deep/.orv-tools.unfilled");
    ::chmod((t / "deep/.orv-tools.unfilled").c_str(), 01700);
    CommandCopy c = command(t, with_backup);
    c.dest = t / "deep/dest";
    auto r = run_copy(c);
    ASSERT_TRUE(r) << r.error()->message();
    // deep ends with only dest and its file, so the leftover was removed and nothing else was left
    // beside DEST.
    EXPECT_EQ(listing(t / "deep"), (std::set<std::string>{"dest", "dest/f"})) << with_backup;
    // A made DEST takes the overlay root's mode, 0750 here.
    EXPECT_EQ(mode_of(t / "deep/dest"), 0750u);
    EXPECT_FALSE(marked(t / "deep/dest"));
  }
}

}  // namespace
}  // namespace orv_tools
