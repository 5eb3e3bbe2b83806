/*
 * Checks the exact message and debug text of every MountError kind, each built with an EPERM cause
 * where it takes one, and that the cause is exposed unchanged.
 */
#include "tep-nix/src/mount/mount_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tep_nix {
namespace {

using platform::share;

// The error is held by reference, so each Case refers to an element of `errors`, which lives in
// the same scope.
struct Case {
  const platform::Error& error;
  std::string message;
  std::string debug;
};

TEST(MountError, MessagesAndDebugForms) {
  using MKind = MountError::Kind;
  // Every error with a cause shares this one object; the check at the end relies on that.
  auto os = share(platform::OsError(EPERM));
  const std::string perm =
      "Os { code: 1, kind: PermissionDenied, message: \"Operation not "
      "permitted\" }";
  const std::string np = "Operation not permitted (os error 1)";
  MountError errors[] = {
      MountError(MKind::TargetNotDirectory, {"/nix"}),
      MountError(MKind::MkdirTarget, {"/nix"}, os),
      MountError(MKind::ReadMountInfo, {}, os),
      MountError(MKind::MountSyscall, {}, os),
  };
  const Case cases[] = {
      {errors[0], "mount target '/nix' exists but is not a directory",
       "TargetNotDirectory { path: \"/nix\" }"},
      {errors[1], "failed to create mount target '/nix': " + np,
       "MkdirTarget { path: \"/nix\", source: " + perm + " }"},
      {errors[2], "failed to read /proc/self/mountinfo: " + np, "ReadMountInfo(" + perm + ")"},
      {errors[3], "bind mount syscall failed: " + np, "MountSyscall { source: " + perm + " }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // source() gives back the very object that was shared in, not a copy.
  EXPECT_EQ(errors[3].source(), os.get());
}

}  // namespace
}  // namespace tep_nix
