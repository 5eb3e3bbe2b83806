/*
 * Checks the texts an UpgradeError renders: a wrapped error's message, source and debug form pass
 * through its own, and NotEnoughSpace formats its three byte counts.
 */
#include "tep-nix/src/upgrade/upgrade_error.hpp"

#include <gtest/gtest.h>

#include "tep-nix/src/profile/profile_errors.hpp"
#include "tep-nix/src/store/realise_error.hpp"

namespace tep_nix {
namespace {

// A BuildProfile wrapping a ProfileBuildError whose cause is OS error 28. The message is the inner
// one, `source()` is the inner error's cause, and the debug form wraps the inner debug form in
// `BuildProfile(...)`.
TEST(UpgradeErrorTexts, WrappedErrorsShowTheirOwnMessageAndCause) {
  auto os = std::make_shared<const platform::OsError>(28);
  UpgradeError build(UpgradeError::Kind::BuildProfile, {},
                     platform::share(ProfileBuildError(ProfileBuildError::Kind::CreateSymlink,
                                                       {"/p/2-link.tmp/bin"}, os)));
  EXPECT_EQ(build.message(),
            "failed to create symlink '/p/2-link.tmp/bin': No space left on device (os error 28)");
  ASSERT_NE(build.source(), nullptr);
  EXPECT_EQ(build.source()->message(), "No space left on device (os error 28)");
  EXPECT_EQ(build.debug(), "BuildProfile(CreateSymlink { path: \"/p/2-link.tmp/bin\", source: " +
                               os->debug() + " })");

  // The inner error here has no cause, so `source()` is null and the rendered chain is the message
  // alone, with no "caused by" part.
  UpgradeError paths(UpgradeError::Kind::StorePaths, {},
                     platform::share(RealiseError::unsubstitutable_paths({"/nix/store/a"})));
  EXPECT_EQ(paths.message(), "no substituter provides: /nix/store/a");
  EXPECT_EQ(paths.source(), nullptr);
  EXPECT_EQ(platform::render_caused_by(paths), "no substituter provides: /nix/store/a");
}

TEST(UpgradeErrorTexts, NotEnoughSpaceNamesRequiredUnpackedAndFree) {
  // 2097152 unpacked bytes give 209715 bytes of headroom (integer tenth), so 2306867 are required.
  // 2306866 free is one byte short, the smallest amount `plan_fits` refuses.
  auto e = UpgradeError::not_enough_space(2306866, 2306867, 2097152);
  EXPECT_EQ(e.message(),
            "not enough space in the store: 2306867 bytes required (2097152 unpacked plus "
            "headroom), 2306866 free");
  EXPECT_EQ(e.debug(),
            "NotEnoughSpace { free_bytes: 2306866, required_bytes: 2306867, unpacked_bytes: "
            "2097152 }");
  EXPECT_EQ(e.source(), nullptr);
}

}  // namespace
}  // namespace tep_nix
