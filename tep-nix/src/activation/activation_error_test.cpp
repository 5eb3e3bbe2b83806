/*
 * Pins the texts ActivationError produces. The revert variants nest other messages with their
 * escaping, a Lock error wrapping a ProfileBuildError shows its prefix twice, and the tests fix
 * SyncProfile's message, debug form and cause.
 */
#include "tep-nix/src/activation/activation_error.hpp"

#include <gtest/gtest.h>

#include "tep-nix/src/profile/profile_errors.hpp"

namespace tep_nix {
namespace {

using Kind = ActivationError::Kind;

// The output a message quotes shows its control characters escaped, once, also when the
// message is nested in a revert's.
TEST(ActivationErrorTexts, RevertVariantsShowNestedMessagesAndNoCause) {
  // The output field holds a tab, a newline and an escape byte, each of which must come out
  // escaped exactly once.
  ActivationError failed(Kind::EntrypointFailed,
                         {"/p/4-link/e", platform::Field::number(2), "x\ty\n\x1b[2J"});
  ActivationError signaled(Kind::EntrypointSignaled, {"/p/3-link/e", ""});

  auto reverted = ActivationError::reverted_after_failure(failed, 3);
  EXPECT_EQ(reverted.message(),
            "activation failed, reverted to generation 3: activation entrypoint '/p/4-link/e' "
            "failed with exit code 2: x\\ty\\n\\u{1b}[2J");
  // The revert variants take only text from the nested errors, so no cause is attached.
  EXPECT_EQ(reverted.source(), nullptr);
  // The nested debug form is embedded as it is, not quoted and escaped a second time.
  EXPECT_EQ(reverted.debug(),
            "RevertedAfterFailure { original: EntrypointFailed { path: \"/p/4-link/e\", "
            "exit_code: 2, output: \"x\\ty\\n\\u{1b}[2J\" }, reverted_to: 3 }");

  auto both = ActivationError::revert_failed(failed, signaled);
  EXPECT_EQ(both.message(),
            "activation failed (activation entrypoint '/p/4-link/e' failed with exit code 2: "
            "x\\ty\\n\\u{1b}[2J); revert to previous generation also failed: activation entrypoint "
            "'/p/3-link/e' was terminated by signal: ");
  EXPECT_EQ(both.source(), nullptr);
}

TEST(ActivationErrorTexts, LockFailureShowsThePrefixTwiceBeforeTheOsError) {
  // OS error 13 supplies the "Permission denied" text the expectations quote.
  auto os = std::make_shared<const platform::OsError>(13);
  ActivationError lock(Kind::Lock, {},
                       platform::share(ProfileBuildError(ProfileBuildError::Kind::Lock, {}, os)));
  // The Lock row's own text is followed by the nested ProfileBuildError's message, which starts
  // with the same words.
  EXPECT_EQ(lock.message(),
            "failed to acquire profile lock: failed to acquire profile lock: Permission denied "
            "(os error 13)");
  ASSERT_NE(lock.source(), nullptr);
  EXPECT_EQ(lock.source()->message(),
            "failed to acquire profile lock: Permission denied (os error 13)");
}

TEST(ActivationErrorTexts, SyncFailureSaysTheGenerationWasActivated) {
  // OS error 5 supplies the "Input/output error" text in both the message and the debug form.
  ActivationError sync(Kind::SyncProfile, {"/p"}, platform::share(platform::OsError(5)));
  EXPECT_EQ(sync.message(),
            "generation activated, but syncing the profile directory '/p' failed: "
            "Input/output error (os error 5)");
  EXPECT_EQ(sync.debug(), "SyncProfile { path: \"/p\", source: Os { code: 5, kind: Uncategorized, "
                          "message: \"Input/output error\" } }");
  ASSERT_NE(sync.source(), nullptr);
}

}  // namespace
}  // namespace tep_nix
