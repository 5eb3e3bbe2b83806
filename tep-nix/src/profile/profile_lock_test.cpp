/*
 * Tests for lock_profile. It creates a missing profile directory and an empty lock file. It leaves
 * an existing lock file's content alone. It reports a profile path that is a plain file as
 * CreateDir and an unopenable lock file as Lock. It makes a second process wait for the first. The
 * last test forks a child that writes one byte over a pipe just before its lock attempt and one
 * after it, so the parent can tell waiting apart from acquiring.
 */
#include "tep-nix/src/profile/profile_lock.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/temp_dir.hpp"

namespace tep_nix {
namespace {

using test_support::TempDir;

TEST(ProfileLock, CreatesTheMissingProfileAndAnEmptyLockFile) {
  TempDir d;
  // Three levels are missing below the temporary directory, so the call must create the whole
  // chain.
  auto profile = d / "nix/var/profiles/tep";
  auto lock = lock_profile(profile);
  ASSERT_TRUE(lock) << lock.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((profile / ".lock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
}

TEST(ProfileLock, ExistingLockFileKeepsItsContent) {
  TempDir d;
  test_support::write_file(d / ".lock", "pid 42\n");
  ASSERT_TRUE(lock_profile(d.path()));
  EXPECT_EQ(test_support::read_file(d / ".lock"), "pid 42\n");
}

TEST(ProfileLock, ProfilePathThatIsAFileIsCreateDir) {
  TempDir d;
  test_support::write_file(d / "tep", "");
  auto lock = lock_profile(d / "tep");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind(), ProfileBuildError::Kind::CreateDir);
  EXPECT_EQ(lock.error().path(), (d / "tep").string());
  EXPECT_EQ(lock.error().message().rfind(
                "failed to create directory '" + (d / "tep").string() + "': ", 0),
            0u)
      << lock.error().message();
}

TEST(ProfileLock, UnopenableLockFileIsLock) {
  TempDir d;
  // A directory where the lock file belongs cannot be opened as a file, so the message carries
  // EISDIR, which is error 21.
  ASSERT_EQ(::mkdir((d / ".lock").c_str(), 0755), 0);
  auto lock = lock_profile(d.path());
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind(), ProfileBuildError::Kind::Lock);
  EXPECT_EQ(lock.error().message(), "failed to acquire profile lock: Is a directory (os error 21)");
}

// The second process waits until the first drops its lock, then proceeds.
TEST(ProfileLock, SecondProcessWaitsForTheFirst) {
  TempDir d;
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  auto first = lock_profile(d.path());
  ASSERT_TRUE(first);

  // The child is a separate process, so its lock_profile call contends with the lock the parent
  // already holds.
  pid_t pid = ::fork();
  if (pid == 0) {
    char c = 's';
    (void)!::write(from_child[1], &c, 1);  // about to wait
    auto second = lock_profile(d.path());
    c = second ? 'L' : 'E';
    (void)!::write(from_child[1], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // The 's' only proves the child reached the call, not that the call is blocked, hence the timed
  // poll that follows.
  ASSERT_EQ(::read(from_child[0], &c, 1), 1);
  ASSERT_EQ(c, 's');
  // While we hold the lock the child must not report it taken. Poll a bounded while.
  pollfd pfd{from_child[0], POLLIN, 0};
  // A poll result of 0 means no byte arrived within 300 ms, so the child is still inside
  // lock_profile; this is a bounded timing check, not a proof.
  EXPECT_EQ(::poll(&pfd, 1, 300), 0) << "the second process did not wait";
  *first = platform::FileLock(platform::UniqueFd());  // drop ours
  // Once the parent's lock is replaced by one holding an empty descriptor, the child's call must
  // return a lock and report 'L'.
  ASSERT_EQ(::read(from_child[0], &c, 1), 1);
  EXPECT_EQ(c, 'L');
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
}

}  // namespace
}  // namespace tep_nix
