/*
 * Google Test cases for the file-system layer and a few neighbouring calls (directory listing, the
 * mount table, sockets), each run against a fresh TempDir or against a pipe or socket the test
 * creates. Most tests drive a function through its success path and then through failures,
 * checking the exact errno carried in the returned OsError. Table-driven tests keep a Row struct
 * per case and stream the case's path or call name into each expectation, so a failure names its
 * row. The socket tests wait for loopback delivery by polling with short sleeps, through
 * settled_unacknowledged and a bounded loop.
 */
#include "platform/fs/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/fs/dir.hpp"
#include "platform/fs/mount.hpp"
#include "platform/fs/socket.hpp"
#include "tests/support/temp_dir.hpp"

namespace platform {
namespace {

using test_support::TempDir;

TEST(CreateDirAll, CreatesChainAndRejectsFiles) {
  TempDir dir;
  // The second call finds every directory and succeeds. A file at "f" gives EEXIST, and "f/x"
  // gives ENOTDIR, which make_chain does not treat as a missing ancestor.
  EXPECT_TRUE(create_dir_all(dir / "a/b/c"));
  EXPECT_TRUE(create_dir_all(dir / "a/b/c"));
  test_support::write_file(dir / "f", "");
  EXPECT_FALSE(create_dir_all(dir / "f"));
  EXPECT_FALSE(create_dir_all(dir / "f/x"));
}

TEST(CreateDirAll, TellsWhichDirectoriesThisCallMade) {
  TempDir dir;
  ASSERT_TRUE(make_dir(dir / "a", 0777));
  struct Row {
    std::string path;
    std::vector<std::string> made;
  };
  // Rows run in order on one directory, so each row sees what earlier rows made. "a/b/c/" finds
  // the chain the row before created and records nothing. In "a/b/d//e/", the doubled and trailing
  // slashes still name a/b/d and a/b/d/e.
  for (const Row& row : std::vector<Row>{{"a", {}},
                                         {"a/b/c", {"a/b", "a/b/c"}},
                                         {"a/b/c/", {}},
                                         {"a/b/d//e/", {"a/b/d", "a/b/d/e"}}}) {
    std::vector<std::filesystem::path> made;
    ASSERT_TRUE(create_dir_all(dir / row.path, 0777, &made)) << row.path;
    std::vector<std::filesystem::path> want;
    for (const std::string& m : row.made) want.push_back(dir / m);
    // Paths compare element by element, so a doubled slash does not make otherwise equal paths
    // differ.
    EXPECT_EQ(made, want) << row.path;
  }
}

TEST(CreateDirAll, TrailingSlashesNameTheSameDirectory) {
  TempDir dir;
  // Both x and x/y are new, so the mode check on "x" shows that the mode reaches ancestors too.
  ASSERT_TRUE(create_dir_all(dir / "x/y//", 0700));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "x/y"));
  EXPECT_EQ(test_support::mode_of(dir / "x") & 0777, 0700u);
  EXPECT_TRUE(create_dir_all(dir / "x/y/"));
  test_support::write_file(dir / "f", "");
  // "f/" is trimmed to "f", so mkdir meets the file and reports EEXIST rather than ENOTDIR.
  auto r = create_dir_all(dir / "f/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), EEXIST);
}

TEST(SyncPath, SyncsExistingAndReportsMissing) {
  TempDir dir;
  EXPECT_TRUE(sync_path(dir.path()));
  // A missing path fails at the open, before any sync is attempted.
  auto r = sync_path(dir / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ENOENT);
}

TEST(SyncFd, SyncsAnOpenFileAndReportsABadDescriptor) {
  TempDir dir;
  test_support::write_file(dir / "f", "data");
  auto fd = open_fd(dir / "f", O_WRONLY);
  ASSERT_TRUE(fd);
  EXPECT_TRUE(fdatasync_fd(fd->get()));
  EXPECT_TRUE(sync_file_system_fd(fd->get()));
  // -1 is never an open descriptor, so both calls fail with EBADF.
  EXPECT_EQ(fdatasync_fd(-1).error().code(), EBADF);
  EXPECT_EQ(sync_file_system_fd(-1).error().code(), EBADF);
}

TEST(OpenAt, DescriptorsAreCloseOnExecAndRelativeToTheDirectory) {
  TempDir dir;
  test_support::write_file(dir / "f", "x");
  auto d = open_fd(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(d);
  // "f" is resolved against `d`, not against the working directory.
  auto f = open_at(d->get(), "f", O_RDONLY);
  ASSERT_TRUE(f);
  // Close-on-exec is checked on descriptors from open_fd, open_at and dup_fd alike.
  EXPECT_TRUE(::fcntl(f->get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(d->get(), F_GETFD) & FD_CLOEXEC);
  auto copy = dup_fd(f->get());
  ASSERT_TRUE(copy);
  EXPECT_TRUE(::fcntl(copy->get(), F_GETFD) & FD_CLOEXEC);
  auto missing = open_at(d->get(), "nope", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ENOENT);
}

TEST(UniqueFdClose, ReportsTheErrorOnceAndLeavesNothingToClose) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd fd(p[0]);
  ::close(p[1]);
  // The owner closes the read end. Afterwards it is empty, so a second close returns success at
  // once.
  EXPECT_TRUE(fd.close());
  EXPECT_FALSE(fd.valid());
  EXPECT_TRUE(fd.close()) << "closing an empty owner is a no-op";
  // A descriptor closed behind the owner's back: the close reports EBADF.
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[1]);
  // `stale` holds a number that is already closed, so ::close fails with EBADF. Because release
  // empties the owner before the close, the owner is invalid even after the failure.
  UniqueFd stale(p[0]);
  ::close(p[0]);
  auto r = stale.close();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), EBADF);
  EXPECT_FALSE(stale.valid());
}

TEST(ReadSome, ReadsInChunksUntilTheEnd) {
  TempDir dir;
  std::string content(10000, 'a');
  content += "end";
  test_support::write_file(dir / "f", content);
  auto fd = open_fd(dir / "f", O_RDONLY);
  ASSERT_TRUE(fd);
  std::string got;
  char buf[4096];
  int reads = 0;
  for (;;) {
    auto n = read_some(fd->get(), buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    ++reads;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, content);
  // 10003 bytes through a 4096-byte buffer take 4096 + 4096 + 1811, three reads, before the read
  // of 0.
  EXPECT_EQ(reads, 3);
  auto bad = read_some(-1, buf);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), EBADF);
}

TEST(ReadLink, KeepsLongAndOddTargetsByteForByte) {
  TempDir dir;
  // 255 bytes fit the first 256-byte buffer. 256 bytes fill it exactly and force one doubling, and
  // the 1006-byte target needs two. The 0xff byte and the newline show that nothing is treated as
  // text.
  const std::vector<std::string> targets = {"a", std::string(255, 'x'), std::string(256, 'y'),
                                            std::string(1000, 'z') + "/\xff\n ok"};
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto link = dir / ("l" + std::to_string(i));
    ASSERT_TRUE(make_symlink(targets[i], link));
    auto text = read_link(link);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, targets[i]);
  }
  test_support::write_file(dir / "f", "");
  // readlink on an entry that is not a link fails with EINVAL.
  auto r = read_link(dir / "f");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), EINVAL);
}

TEST(MaybeLstat, AbsenceIsNotAnError) {
  TempDir dir;
  test_support::write_file(dir / "f", "");
  ASSERT_TRUE(make_symlink("missing", dir / "dangling"));
  struct Row {
    std::string path;
    bool present;
  };
  // The dangling link exists as an entry. "f/below" passes through a file (ENOTDIR) and
  // "missing/below" through a missing directory (ENOENT); both are reported as absent.
  for (const Row& row : std::vector<Row>{{"f", true},
                                         {"dangling", true},
                                         {"missing", false},
                                         {"f/below", false},
                                         {"missing/below", false}}) {
    auto st = maybe_lstat(dir / row.path);
    ASSERT_TRUE(st) << row.path;
    EXPECT_EQ(st->has_value(), row.present) << row.path;
  }
  EXPECT_TRUE(S_ISLNK((*maybe_lstat(dir / "dangling"))->st_mode));
  EXPECT_FALSE(*maybe_stat(dir / "dangling")) << "stat follows the link to nothing";
  // A link to itself cannot be resolved, so ELOOP stays an error rather than becoming absence.
  ASSERT_TRUE(make_symlink("loop", dir / "loop"));
  auto loop = maybe_stat(dir / "loop");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().code(), ELOOP);
}

TEST(EntryMarks, MountIdsSeparateMountsAndLeadToTheirPlace) {
  auto root = entry_marks("/");
  // /proc/self is a link on Linux, so the entry seen without following it is the link inside the
  // mount of /proc.
  auto proc = entry_marks("/proc/self");
  auto proc_top = entry_marks("/proc");
  ASSERT_TRUE(root && proc && proc_top);
  // What lstat gives, links not followed.
  for (const char* p : {"/", "/proc/self"}) {
    auto marks = entry_marks(p);
    auto st = lstat_path(p);
    ASSERT_TRUE(marks && st) << p;
    EXPECT_EQ(marks->st.st_dev, st->st_dev) << p;
    EXPECT_EQ(marks->st.st_ino, st->st_ino) << p;
    EXPECT_EQ(marks->st.st_mode, st->st_mode) << p;
    EXPECT_EQ(marks->st.st_nlink, st->st_nlink) << p;
    EXPECT_EQ(marks->st.st_uid, st->st_uid) << p;
  }
  // Without mount ids from the kernel, the rest of the test cannot be checked.
  if (!root->mount_id) GTEST_SKIP() << "this kernel reports no mount ids";
  // The test expects /proc to be a mount of its own, apart from /.
  EXPECT_NE(root->mount_id, proc_top->mount_id);
  EXPECT_EQ(proc->mount_id, proc_top->mount_id) << "a link is not followed";
  auto table = read_mount_table();
  ASSERT_TRUE(table);
  // The mount-table entry for /proc must carry the same id that statx gave, tying entry_marks to
  // the table.
  auto place = mount_of(*table, "/proc");
  ASSERT_TRUE(place);
  EXPECT_EQ(place->id, *proc_top->mount_id);
  EXPECT_EQ(place->mount_point, "/proc");
  EXPECT_EQ(place->root, "/");
  // A missing path fails.
  EXPECT_FALSE(entry_marks("/no/such/entry"));
}

TEST(Xattr, SetFoundRemovedAndMissing) {
  TempDir dir;
  ASSERT_TRUE(make_dir(dir / "d", 0700));
  ASSERT_TRUE(make_symlink("d", dir / "link"));
  const char* name = "user.platform-fs-test";
  auto set = set_empty_xattr(dir / "d", name);
  // A file system without user attributes skips the test rather than failing it.
  if (!set && set.error().code() == ENOTSUP) GTEST_SKIP() << "no user attributes here";
  ASSERT_TRUE(set);
  EXPECT_EQ(has_xattr(dir / "d", name), true);
  EXPECT_EQ(has_xattr(dir / "d", "user.other"), false);
  auto through_link = has_xattr(dir / "link", name);  // the link itself has none
  // Either lgetxattr on the link fails or it reports false; both show that the attribute was not
  // read through the link.
  EXPECT_TRUE(!through_link || !*through_link);
  ASSERT_TRUE(remove_xattr(dir / "d", name));
  EXPECT_EQ(has_xattr(dir / "d", name), false);
  // Removing an attribute that is already gone reports ENODATA.
  EXPECT_EQ(remove_xattr(dir / "d", name).error().code(), ENODATA);
  EXPECT_EQ(has_xattr(dir / "missing", name).error().code(), ENOENT);
}

TEST(PathComponents, DropsEmptyAndDotComponents) {
  struct Row {
    std::string path;
    std::vector<std::string> want;
  };
  for (const Row& row : std::vector<Row>{{"", {}},
                                         {"/", {}},
                                         {"a", {"a"}},
                                         {"/a//./b/", {"a", "b"}},
                                         {"./a/../b", {"a", "..", "b"}},
                                         {".hidden/.", {".hidden"}}}) {
    EXPECT_EQ(path_components(row.path), row.want) << row.path;
  }
}

TEST(RealPath, NamesOneDirectoryHoweverItIsWritten) {
  TempDir dir;
  ASSERT_TRUE(make_dir(dir / "d", 0777));
  ASSERT_TRUE(make_symlink("d", dir / "link"));
  // The expected path is resolved as well, because the temporary directory may itself lie under a
  // link, and comparing with dir / "d" could then fail.
  auto want = real_path(dir / "d");
  ASSERT_TRUE(want);
  EXPECT_TRUE(want->is_absolute());
  EXPECT_EQ(want->filename(), "d");
  for (const std::string& name :
       {dir.path().native() + "/d/", dir.path().native() + "/.//d", dir.path().native() + "/link",
        dir.path().native() + "/d/../d", dir.path().native() + "/link/."}) {
    auto got = real_path(name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, *want) << name;
  }
  EXPECT_EQ(real_path(dir / "missing").error().code(), ENOENT);
  test_support::write_file(dir / "f", "");
  // A trailing slash after a file asks for a directory, so resolution fails with ENOTDIR.
  EXPECT_EQ(real_path(dir.path().native() + "/f/").error().code(), ENOTDIR);
}

TEST(SeekEnd, GivesTheSizeAndLeavesTheOffsetThere) {
  TempDir dir;
  test_support::write_file(dir / "f", "12345");
  auto fd = open_fd(dir / "f", O_RDONLY);
  ASSERT_TRUE(fd);
  // Five bytes were written, so the end is at 5.
  EXPECT_EQ(seek_end(fd->get()), 5u);
  char c;
  // The offset stays at the end, so the next read returns 0.
  EXPECT_EQ(read_some(fd->get(), {&c, 1}), 0u);
  EXPECT_EQ(seek_end(-1).error().code(), EBADF);
}

TEST(RandomBytes, FillTheWholeBufferAnewEachTime) {
  std::array<char, 64> a{}, b{};
  ASSERT_TRUE(random_bytes(a));
  ASSERT_TRUE(random_bytes(b));
  // Two independent 64-byte fills match only by negligible chance.
  EXPECT_NE(a, b);
  // The last bytes are written too: all zero by chance once in 2^128.
  EXPECT_TRUE(std::any_of(a.end() - 16, a.end(), [](char c) { return c != 0; }));
}

TEST(SmallCalls, ReportTheirOsError) {
  TempDir dir;
  test_support::write_file(dir / "f", "");
  // mkdir over an existing file reports EEXIST.
  EXPECT_EQ(make_dir(dir / "f", 0777).error().code(), EEXIST);
  EXPECT_EQ(remove_file(dir / "missing").error().code(), ENOENT);
  EXPECT_EQ(rename_path(dir / "missing", dir / "g").error().code(), ENOENT);
  EXPECT_EQ(change_mode(dir / "missing", 0600).error().code(), ENOENT);
  EXPECT_EQ(lstat_path(dir / "missing").error().code(), ENOENT);
  ASSERT_TRUE(change_mode(dir / "f", 0640));
  // The 07777 mask includes the set-id and sticky bits, so the check also shows that none of them
  // were added.
  EXPECT_EQ(test_support::mode_of(dir / "f") & 07777, 0640u);
  EXPECT_EQ(change_owner_fd(-1, 0, 0).error().code(), EBADF);
  ASSERT_TRUE(rename_path(dir / "f", dir / "g"));
  ASSERT_TRUE(remove_file(dir / "g"));
  EXPECT_FALSE(std::filesystem::exists(dir / "g"));
}

// A path holding NUL is refused whole: cut at the NUL it would name `f` or `d`, which every
// call here would otherwise read, replace or remove.
TEST(NulInPath, IsAnInvalidArgumentAndNothingIsTouched) {
  using namespace std::string_literals;
  TempDir dir;
  test_support::write_file(dir / "f", "keep");
  ASSERT_TRUE(make_dir(dir / "d", 0755));
  test_support::write_file(dir / "d" / "inner", "keep");
  // The s suffix builds a std::string that keeps the embedded NUL; built from a plain literal, the
  // path would end at the NUL.
  const std::filesystem::path f(dir.path().native() + "/f\0/../g"s);
  const std::filesystem::path d(dir.path().native() + "/d\0x"s);
  const std::filesystem::path g = dir / "g";
  const unsigned mode = test_support::mode_of(dir / "f");
  const std::string cut_target = "f\0x"s;
  // Success maps to 0, so a call that went through shows up as a mismatch with EINVAL.
  auto code = [](const auto& r) { return r ? 0 : r.error().code(); };
  struct Row {
    const char* call;
    int got;
  };
  // Every call runs while the array is initialised; the checks that follow then test each result
  // and the state of the files.
  const Row rows[] = {
      {"open_fd", code(open_fd(f, O_RDONLY))},
      {"open_at", code(open_at(AT_FDCWD, f, O_RDONLY))},
      {"read_file", code(read_file(f))},
      {"make_dir", code(make_dir(f, 0755))},
      {"make_dir_at", code(make_dir_at(AT_FDCWD, f, 0755))},
      {"create_dir_all", code(create_dir_all(dir / "n\0/m"s, 0755))},
      {"remove_file", code(remove_file(f))},
      {"remove_at", code(remove_at(AT_FDCWD, d, true))},
      {"remove_path_any", code(remove_path_any(d))},
      {"rename_path from", code(rename_path(f, g))},
      {"rename_path to", code(rename_path(g, f))},
      {"rename_at", code(rename_at(AT_FDCWD, f, g, true))},
      {"rename_into", code(rename_into(f, AT_FDCWD, g, true))},
      {"make_symlink target", code(make_symlink(cut_target, g))},
      {"make_symlink link", code(make_symlink("x", f))},
      {"make_symlink_at target", code(make_symlink_at(cut_target, AT_FDCWD, g))},
      {"make_symlink_at link", code(make_symlink_at("x", AT_FDCWD, f))},
      {"read_link", code(read_link(f))},
      {"stat_path", code(stat_path(f))},
      {"lstat_path", code(lstat_path(f))},
      {"maybe_lstat", code(maybe_lstat(f))},
      {"entry_marks", code(entry_marks(f))},
      {"set_empty_xattr", code(set_empty_xattr(f, "user.x"))},
      {"has_xattr", code(has_xattr(f, "user.x"))},
      {"remove_xattr", code(remove_xattr(f, "user.x"))},
      {"stat_file_system", code(stat_file_system(f))},
      {"change_mode", code(change_mode(f, 0600))},
      {"fsync_path", code(fsync_path(f))},
      {"list_dir", code(list_dir(d))},
      {"real_path", code(real_path(f))},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, EINVAL) << r.call;
  // The unchanged contents and mode, and the absence of g, show that no call acted on the cut
  // path.
  EXPECT_EQ(test_support::read_file(dir / "f"), "keep");
  EXPECT_EQ(test_support::read_file(dir / "d" / "inner"), "keep");
  EXPECT_EQ(test_support::mode_of(dir / "f"), mode);
  EXPECT_FALSE(std::filesystem::exists(g));
  // "n" is checked as well: create_dir_all gets EINVAL, not ENOENT, so it never climbs up to
  // create the part before the NUL.
  EXPECT_FALSE(std::filesystem::exists(dir / "n"));
}

TEST(ListDir, NamesEveryEntryButDotAndDotDot) {
  TempDir dir;
  test_support::write_file(dir / "a", "");
  ASSERT_TRUE(make_dir(dir / "b", 0777));
  auto entries = list_dir(dir.path());
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const DirEntry& e : *entries) names.push_back(e.name);
  // Entries come in no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  auto missing = list_dir(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ENOENT);
  // Opening a regular file as a directory stream fails with ENOTDIR.
  auto file = DirStream::open(dir / "a");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().code(), ENOTDIR);
}

TEST(DescriptorCalls, FlagsAndPollKeepTheirOsError) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd in(p[0]), out(p[1]);
  auto flags = status_flags(in.get());
  ASSERT_TRUE(flags);
  EXPECT_EQ(*flags & O_NONBLOCK, 0);
  ASSERT_TRUE(set_status_flags(in.get(), *flags | O_NONBLOCK));
  EXPECT_NE(*status_flags(in.get()) & O_NONBLOCK, 0);
  char c;
  // An empty pipe in non-blocking mode reports EAGAIN instead of waiting.
  EXPECT_EQ(read_some(in.get(), {&c, 1}).error().code(), EAGAIN);

  pollfd waiting{in.get(), POLLIN, 0};
  // With timeout 0, poll returns at once: nothing is readable yet, and after the write one
  // descriptor is ready.
  EXPECT_EQ(poll_fds({&waiting, 1}, 0), 0);
  ASSERT_TRUE(write_all(out.get(), "x"));
  EXPECT_EQ(poll_fds({&waiting, 1}, 0), 1);
  EXPECT_TRUE(waiting.revents & POLLIN);

  EXPECT_EQ(status_flags(-1).error().code(), EBADF);
  EXPECT_EQ(set_status_flags(-1, 0).error().code(), EBADF);
}

TEST(SocketCalls, ConnectionRefusedAndUnconnectedShutdownAreErrors) {
  auto s = open_socket(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(s);
  EXPECT_NE(::fcntl(s->get(), F_GETFD) & FD_CLOEXEC, 0);
  // A new socket is expected to have no pending error, and shutdown on an unconnected socket to
  // fail with ENOTCONN.
  EXPECT_EQ(pending_socket_error(s->get()), 0);
  EXPECT_EQ(shutdown_sending(s->get()).error().code(), ENOTCONN);

  // A port just given up by a socket of ours: nothing listens there.
  sockaddr_in a{};
  // Port 0 in `a` lets bind pick a free port, and getsockname writes that port back into `a`. The
  // socket closes at the end of the block, leaving the port with no listener.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  {
    auto bound = open_socket(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(bound);
    ASSERT_EQ(::bind(bound->get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(bound->get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  }
  auto refused = connect_socket(s->get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ECONNREFUSED);
  // Family -1 is no address family, so the socket cannot be opened.
  EXPECT_EQ(open_socket(-1, SOCK_STREAM).error().code(), EAFNOSUPPORT);
}

// The count once the system has stopped moving bytes (loopback delivery may lag a little).
int settled_unacknowledged(int fd) {
  int last = -1;
  for (int i = 0; i < 200; ++i) {
    int now = unacknowledged_bytes(fd).value();
    if (now == last) break;
    last = now;
    ::usleep(20'000);
  }
  return last;
}

TEST(SocketCalls, UnacknowledgedBytesCountWhatThePeerHasNotTakenAndTheEndOfData) {
  auto listener = open_socket(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(listener);
  // A small window: most of what is sent stays with the sender until the peer reads.
  int small = 4096;
  // Set on the listener before listen, so that the accepted socket also starts with the small
  // buffer.
  ASSERT_EQ(::setsockopt(listener->get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener->get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  ASSERT_EQ(::listen(listener->get(), 1), 0);
  // A listening socket has no connection, so the count is refused with EINVAL.
  EXPECT_EQ(unacknowledged_bytes(listener->get()).error().code(), EINVAL);
  EXPECT_EQ(unacknowledged_bytes(-1).error().code(), EBADF);

  auto sender = open_socket(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(sender);
  ASSERT_TRUE(connect_socket(sender->get(), reinterpret_cast<sockaddr*>(&a), sizeof a));
  UniqueFd receiver(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(receiver);
  EXPECT_EQ(unacknowledged_bytes(sender->get()), 0);

  const std::string data(50'000, 'x');
  // MSG_DONTWAIT never blocks, so all 50,000 bytes must fit in the send buffer at once; otherwise
  // send returns less and the assertion fails.
  ASSERT_EQ(::send(sender->get(), data.data(), data.size(), MSG_DONTWAIT), 50'000);
  const int held = settled_unacknowledged(sender->get());
  // The bound allows up to three receive buffers' worth, 3 * 4096 = 12,288 bytes, to have been
  // taken by the peer, so more than 37,712 bytes must remain unacknowledged.
  EXPECT_GT(held, 50'000 - 3 * small);
  EXPECT_LE(held, 50'000);
  ASSERT_TRUE(shutdown_sending(sender->get()));
  // The test expects shutdown to add exactly 1, because in TCP the end of data takes one sequence
  // number.
  EXPECT_EQ(unacknowledged_bytes(sender->get()), held + 1);

  std::size_t taken = 0;
  char buf[8192];
  // Reading until read returns 0 drains all the data and takes in the end of data.
  for (ssize_t n; (n = ::read(receiver.get(), buf, sizeof buf)) > 0;) taken += n;
  EXPECT_EQ(taken, data.size());
  // The acknowledgement of the end of data may be delayed a little.
  int left = -1;
  // Up to 250 tries, 20 ms apart, give the count about five seconds to reach 0.
  for (int i = 0; i < 250 && left != 0; ++i) {
    if (i > 0) ::usleep(20'000);
    left = unacknowledged_bytes(sender->get()).value();
  }
  EXPECT_EQ(left, 0);
}

}  // namespace
}  // namespace platform
