/*
 * Checks the message, cause and debug text of every profile error variant. Row tables pair a
 * factory with the expected message and whether a cause must exist, and check_rows compares each
 * cause with the ENOENT message. Separate tests follow nested errors through error_chain and
 * debug, showing how Tuple and Transparent variants render what they wrap.
 */
#include "tep-nix/src/profile/profile_errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "tep-nix/src/profile/generation_manifest.hpp"

namespace tep_nix {
namespace {

using platform::OsError;
using platform::share;

// Every cause in these tests is this ENOENT error, so its message and its debug rendering can be
// fixed strings.
const OsError kNoEnt(ENOENT);
const std::string kNoEntMsg = "No such file or directory (os error 2)";
const std::string kNoEntDebug =
    "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }";

// make returns an ErrorPtr, so rows of different error types fit in one table.
struct Row {
  std::function<platform::ErrorPtr()> make;
  std::string message;
  bool has_cause;
};

// When a cause is expected, it must exist and read exactly as the ENOENT message. This holds for a
// Transparent variant too, whose cause is the wrapped error's own.
void check_rows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    auto e = r.make();
    EXPECT_EQ(e->message(), r.message);
    if (r.has_cause) {
      ASSERT_NE(e->source(), nullptr) << r.message;
      EXPECT_EQ(e->source()->message(), kNoEntMsg);
    } else {
      EXPECT_EQ(e->source(), nullptr) << r.message;
    }
  }
}

// Moves the error into a shared pointer so each factory can return ErrorPtr.
template <class E>
platform::ErrorPtr ptr(E e) {
  return platform::share(std::move(e));
}

// Covers every ProfileFsError kind, with a cause exactly where the message ends with the OS error.
TEST(ProfileFsErrorTest, MessagesQuotePathsWithBackticks) {
  using E = ProfileFsError;
  check_rows({
      {[] { return ptr(E(E::Kind::InvalidRelativePath, "../x")); }, "invalid relative path `../x`",
       false},
      {[] { return ptr(E(E::Kind::CreateDir, "/g/a", kNoEnt)); },
       "failed to create directory `/g/a`: " + kNoEntMsg, true},
      {[] { return ptr(E(E::Kind::Stat, "/g/a", kNoEnt)); }, "failed to stat `/g/a`: " + kNoEntMsg,
       true},
      {[] { return ptr(E(E::Kind::NotDirectory, "/g/a")); }, "path is not a directory `/g/a`",
       false},
      {[] { return ptr(E(E::Kind::ReadLink, "/g/a", kNoEnt)); },
       "failed to read symlink `/g/a`: " + kNoEntMsg, true},
      {[] { return ptr(E(E::Kind::ReadDir, "/g/a", kNoEnt)); },
       "failed to read directory `/g/a`: " + kNoEntMsg, true},
      {[] { return ptr(E(E::Kind::Remove, "/g/a", kNoEnt)); },
       "failed to remove `/g/a`: " + kNoEntMsg, true},
      {[] { return ptr(E(E::Kind::CreateSymlink, "/g/a", kNoEnt)); },
       "failed to create symlink `/g/a`: " + kNoEntMsg, true},
      {[] { return ptr(E(E::Kind::TargetIsDirectory, "/g/a")); }, "target is a directory `/g/a`",
       false},
      {[] { return ptr(E(E::Kind::Write, "/g/a", kNoEnt)); },
       "failed to write `/g/a`: " + kNoEntMsg, true},
      {[] { return ptr(E(E::Kind::SetPermissions, "/g/a", kNoEnt)); },
       "failed to set permissions `/g/a`: " + kNoEntMsg, true},
  });
  // Debug text names the variant and its fields, and source appears as a field only when one was
  // given.
  EXPECT_EQ(ProfileFsError(ProfileFsError::Kind::Stat, "/g/a", kNoEnt).debug(),
            "Stat { path: \"/g/a\", source: " + kNoEntDebug + " }");
  EXPECT_EQ(ProfileFsError(ProfileFsError::Kind::NotDirectory, "/g/a").debug(),
            "NotDirectory { path: \"/g/a\" }");
}

// HookFailed's exit code is passed as Field::number, so -3 prints as a number and the debug text
// leaves it unquoted. HookSignaled with empty output leaves the message ending in ": ".
TEST(HookErrorsTest, MessagesAndCauses) {
  check_rows({
      {[] { return ptr(HookListError(HookListError::Kind::ReadDir, "/h", kNoEnt)); },
       "failed to read directory '/h': " + kNoEntMsg, true},
      {[] { return ptr(HookListError(HookListError::Kind::Stat, "/h/a", kNoEnt)); },
       "failed to stat entry '/h/a': " + kNoEntMsg, true},
      {[] { return ptr(HookListError(HookListError::Kind::NotExecutable, "/h/a")); },
       "entry '/h/a' is not a regular executable file", false},
      {[] { return ptr(HookListError(HookListError::Kind::NonUtf8Name, "/h/\xEF\xBF\xBD")); },
       "entry '/h/\xEF\xBF\xBD' has a non-UTF-8 filename", false},
      {[] {
         return ptr(HookError(HookError::Kind::HookFailed,
                              {"10-a", platform::Field::number(-3), "boom"}));
       },
       "hook '10-a' failed with exit code -3: boom", false},
      {[] {
         return ptr(HookError(HookError::Kind::HookSignaled, {"10-a", ""}));
       },
       "hook '10-a' was terminated by signal: ", false},
      {[] { return ptr(HookError(HookError::Kind::Execute, {"10-a"}, share(kNoEnt))); },
       "failed to execute hook '10-a': " + kNoEntMsg, true},
      // The listing error's message unchanged, its I/O error as the cause.
      {[] {
         // ListEntries gets no fields; its message and cause both come from the HookListError.
         return ptr(HookError(HookError::Kind::ListEntries, {},
                              share(HookListError(HookListError::Kind::Stat, "/h/a", kNoEnt))));
       },
       "failed to stat entry '/h/a': " + kNoEntMsg, true},
  });
  EXPECT_EQ(HookError(HookError::Kind::HookFailed, {"x", platform::Field::number(2), "o"}).debug(),
            "HookFailed { hook: \"x\", exit_code: 2, output: \"o\" }");
  // Debug text of the Transparent variant wraps the inner error's debug text in parentheses.
  EXPECT_EQ(HookError(HookError::Kind::ListEntries, {},
                      share(HookListError(HookListError::Kind::NotExecutable, "/h/a")))
                .debug(),
            "ListEntries(NotExecutable { path: \"/h/a\" })");
}

// Variants without a path get an empty field vector, and their source fills the message's slot.
TEST(ProfileBuildErrorTest, MessagesAndCauses) {
  using E = ProfileBuildError;
  check_rows({
      {[] {
         return ptr(E(E::Kind::Conflict, {"bin/x", "/nix/store/a", "/nix/store/b"}));
       },
       "symlink conflict at 'bin/x': provided by '/nix/store/a' and '/nix/store/b'", false},
      {[] { return ptr(E(E::Kind::CreateDir, {"/p"}, share(kNoEnt))); },
       "failed to create directory '/p': " + kNoEntMsg, true},
      {[] { return ptr(E(E::Kind::RemoveDir, {"/p"}, share(kNoEnt))); },
       "failed to remove directory '/p': " + kNoEntMsg, true},
      {[] { return ptr(E(E::Kind::CreateSymlink, {"/p"}, share(kNoEnt))); },
       "failed to create symlink '/p': " + kNoEntMsg, true},
      {[] { return ptr(E(E::Kind::ReadStorePath, {"/p"}, share(kNoEnt))); },
       "failed to read store directory '/p': " + kNoEntMsg, true},
      {[] { return ptr(E(E::Kind::StatStorePath, {"/p"}, share(kNoEnt))); },
       "failed to stat store entry '/p': " + kNoEntMsg, true},
      {[] { return ptr(E(E::Kind::SymlinkCycle, {"/p"})); }, "symlink cycle detected at '/p'",
       false},
      {[] { return ptr(E(E::Kind::Rename, {}, share(kNoEnt))); },
       "failed to rename generation: " + kNoEntMsg, true},
      {[] { return ptr(E(E::Kind::Sync, {"/p"}, share(kNoEnt))); },
       "failed to sync '/p': " + kNoEntMsg, true},
      {[] { return ptr(E(E::Kind::ReadDir, {}, share(kNoEnt))); },
       "failed to read profile directory: " + kNoEntMsg, true},
      {[] { return ptr(E(E::Kind::Lock, {}, share(kNoEnt))); },
       "failed to acquire profile lock: " + kNoEntMsg, true},
      {[] { return ptr(E(E::Kind::GenerationOverflow, {"/p"})); },
       "no generation number left in '/p': generation 4294967295 already exists", false},
  });
  EXPECT_EQ(E(E::Kind::Lock, {}, share(kNoEnt)).debug(), "Lock { source: " + kNoEntDebug + " }");
  EXPECT_EQ(E(E::Kind::Conflict, {"a", "b", "c"}).debug(),
            "Conflict { path: \"a\", pkg_a: \"b\", pkg_b: \"c\" }");
}

// The chain has two entries. The Transparent ListEntries layer adds none of its own, and
// NotExecutable has no source, so the chain stops there. The debug text still shows all three
// layers.
TEST(ProfileBuildErrorTest, HooksAroundAListingErrorWithoutCauseEndsAtTheHookError) {
  auto e = ProfileBuildError(
      ProfileBuildError::Kind::Hooks, {},
      share(HookError(HookError::Kind::ListEntries, {},
                      share(HookListError(HookListError::Kind::NotExecutable, "/g/hooks/10-a")))));
  EXPECT_EQ(e.message(),
            "hook execution failed: entry '/g/hooks/10-a' is not a regular executable file");
  EXPECT_EQ(platform::error_chain(e),
            (std::vector<std::string>{
                "hook execution failed: entry '/g/hooks/10-a' is not a regular executable file",
                "entry '/g/hooks/10-a' is not a regular executable file"}));
  EXPECT_EQ(e.debug(), "Hooks(ListEntries(NotExecutable { path: \"/g/hooks/10-a\" }))");
}

// The chain runs Manifest, WriteGenerated, then TargetIsDirectory. WriteGenerated prints its path
// without quotes, while the inner ProfileFsError uses backticks.
TEST(ProfileBuildErrorTest, ManifestAroundWriteGeneratedAroundTargetIsDirectory) {
  auto inner = ManifestWriteError(
      ManifestWriteError::Kind::WriteGenerated, {"/p/5-link.tmp/manifest"},
      share(ProfileFsError(ProfileFsError::Kind::TargetIsDirectory, "/p/5-link.tmp/manifest")));
  EXPECT_EQ(inner.message(),
            "failed to write generated manifest to /p/5-link.tmp/manifest: target is a "
            "directory `/p/5-link.tmp/manifest`");
  auto e = ProfileBuildError(ProfileBuildError::Kind::Manifest, {}, share(inner));
  auto chain = platform::error_chain(e);
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], "manifest error: " + inner.message());
  EXPECT_EQ(chain[2], "target is a directory `/p/5-link.tmp/manifest`");
  EXPECT_EQ(e.debug(),
            "Manifest(WriteGenerated { path: \"/p/5-link.tmp/manifest\", source: "
            "TargetIsDirectory { path: \"/p/5-link.tmp/manifest\" } })");
}

// The source pointer is the very object passed in. A Tuple variant's debug text shows the source's
// message in parentheses.
TEST(ManifestWriteErrorTest, SerializeAndWrite) {
  auto writer = platform::share(platform::MessageError("invalid UTF-8 byte"));
  auto s = ManifestWriteError(ManifestWriteError::Kind::Serialize, {}, writer);
  EXPECT_EQ(s.message(), "failed to serialize manifest: invalid UTF-8 byte");
  EXPECT_EQ(s.source(), writer.get());
  EXPECT_EQ(s.debug(), "Serialize(\"invalid UTF-8 byte\")");
  auto w = ManifestWriteError(ManifestWriteError::Kind::Write, {"/g/manifest"}, share(kNoEnt));
  EXPECT_EQ(w.message(), "failed to write manifest to /g/manifest: " + kNoEntMsg);
  EXPECT_EQ(w.source()->message(), kNoEntMsg);
}

// ScanGenerations wraps a ProfileBuildError, so error_chain yields three entries down to the
// ENOENT text. CurrentNotFound quotes with backticks and has no cause.
TEST(GenerationErrorTest, TupleVariantsAndScanGenerations) {
  auto read = GenerationError(GenerationError::Kind::Read, {}, share(kNoEnt));
  EXPECT_EQ(read.message(), "manifest read failed: " + kNoEntMsg);
  EXPECT_EQ(read.debug(), "Read(" + kNoEntDebug + ")");
  auto scan = GenerationError(
      GenerationError::Kind::ScanGenerations, {},
      share(ProfileBuildError(ProfileBuildError::Kind::ReadDir, {}, share(kNoEnt))));
  EXPECT_EQ(platform::error_chain(scan),
            (std::vector<std::string>{
                "failed to scan generations: failed to read profile directory: " + kNoEntMsg,
                "failed to read profile directory: " + kNoEntMsg, kNoEntMsg}));
  EXPECT_EQ(scan.debug(), "ScanGenerations(ReadDir { source: " + kNoEntDebug + " })");
  auto current = GenerationError(GenerationError::Kind::CurrentNotFound, {"/p/current"});
  EXPECT_EQ(current.message(), "current generation not found at `/p/current`");
  EXPECT_EQ(current.source(), nullptr);
}

}  // namespace
}  // namespace tep_nix
