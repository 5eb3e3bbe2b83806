/*
 * Table-driven tests for the profile-path check and for the message and debug forms of the
 * InitError variants that have their own constructors or a tuple shape. Each row is checked on its
 * own, with the failing input streamed into the expectation.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/process/exit_status.hpp"
#include "tep-nix/src/init/init_error.hpp"
#include "tep-nix/src/init/profile_path.hpp"

namespace tep_nix {
namespace {

TEST(ProfilePath, OnlyPlainPathsInsideTheStorePass) {
  struct Case {
    std::string path;
    bool usable;
  };
  // These are boundary cases: a path must name something below /nix/, while doubled and trailing
  // slashes still pass. The rejected rows cover dot components, C0, DEL, a C1 byte pair and an
  // embedded NUL, which is kept in the string by the explicit length 11.
  const Case cases[] = {
      {"/nix/var/nix/profiles/tep", true},
      {"/nix/x", true},
      {"/nix//var/nix/profiles/tep/", true},
      {"/nix/var/nix/profiles/t\xc3\xa9p", true},  // é is no control character
      {"/nix/", false},
      {"/nix", false},
      {"/nixos/profile", false},
      {"nix/var/nix/profiles/tep", false},
      {"/etc/profile", false},
      {"/nix/../etc", false},
      {"/nix/var/./profiles", false},
      {"/nix/var/..", false},
      {"/nix/var/nix/profiles/tep\nrm -rf /", false},
      {"/nix/var/\t", false},
      {"/nix/var/\x7f", false},
      {"/nix/var/\xc2\x9b"
       "2J",
       false},  // C1 CSI
      {std::string("/nix/var/\0x", 11), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_usable_profile_path(c.path), c.usable) << c.path;
}

TEST(InitError, MessagesAndDebugFormsOfTheVariantsWithOwnShapes) {
  struct Case {
    InitError error;
    std::string message;
    std::string debug;
  };
  // One shared ENOSPC cause is used; its code 28 shows in both the message text and the Os debug
  // form.
  auto os = platform::share(platform::OsError(ENOSPC));
  const std::string nospc = "No space left on device (os error 28)";
  // The tar row uses wait status 2 << 8, that is 512, which reads as exit status 2; its stderr
  // newline comes out escaped as \n in both forms.
  const Case cases[] = {
      {InitError::feed_too_large("http://f/feed.json", 16777217),
       "package feed from http://f/feed.json is too large: 16777217 bytes exceeds the "
       "16777216-byte cap",
       "PackageFeedTooLarge { url: \"http://f/feed.json\", size: 16777217 }"},
      {InitError::download_stalled(), "download stalled: no data received for 60s",
       "DownloadStalled { timeout_secs: 60 }"},
      {InitError::tar_failed(platform::ExitStatus(2 << 8), "gzip: stdin: not in gzip format\n"),
       "tar exited with exit status: 2: gzip: stdin: not in gzip format\\n",
       "TarFailed { status: ExitStatus(unix_wait_status(512)), stderr: \"gzip: stdin: not in "
       "gzip format\\n\" }"},
      {InitError(InitError::Kind::MissingPackageFeedEntry, {"2026.12"}),
       "no package feed entry for ORV version '2026.12'", "MissingPackageFeedEntry(\"2026.12\")"},
      {InitError(InitError::Kind::WriteFailed, {}, os), "failed to write tarball to disk: " + nospc,
       "WriteFailed(Os { code: 28, kind: StorageFull, message: \"No space left on device\" })"},
      {InitError(InitError::Kind::PromoteFailed, {"/d/nix.tmp/nix", "/d/nix"}, os),
       "failed to promote staged Nix store from /d/nix.tmp/nix to /d/nix: " + nospc,
       "PromoteFailed { from: \"/d/nix.tmp/nix\", to: \"/d/nix\", source: Os { code: 28, kind: "
       "StorageFull, message: \"No space left on device\" } }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace tep_nix
