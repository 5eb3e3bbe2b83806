#include "tep-nix/src/profile/profile_errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "tep-nix/src/profile/generation_error.hpp"

namespace tep_nix {
namespace {

using platform::OsError;

const OsError kNoEnt(ENOENT);
const std::string kNoEntMsg = "No such file or directory (os error 2)";
const std::string kNoEntDebug =
    "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }";

struct Row {
  std::function<platform::ErrorPtr()> make;
  std::string message;
  bool has_cause;
};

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

template <class E>
platform::ErrorPtr ptr(E e) {
  return std::make_shared<const E>(std::move(e));
}

TEST(ProfileFsErrorTest, MessagesQuotePathsWithBackticks) {
  using E = ProfileFsError;
  check_rows({
      {[] { return ptr(E::invalid_relative_path("../x")); }, "invalid relative path `../x`", false},
      {[] { return ptr(E::create_dir("/g/a", kNoEnt)); },
       "failed to create directory `/g/a`: " + kNoEntMsg, true},
      {[] { return ptr(E::stat("/g/a", kNoEnt)); }, "failed to stat `/g/a`: " + kNoEntMsg, true},
      {[] { return ptr(E::not_directory("/g/a")); }, "path is not a directory `/g/a`", false},
      {[] { return ptr(E::read_link("/g/a", kNoEnt)); },
       "failed to read symlink `/g/a`: " + kNoEntMsg, true},
      {[] { return ptr(E::read_dir("/g/a", kNoEnt)); },
       "failed to read directory `/g/a`: " + kNoEntMsg, true},
      {[] { return ptr(E::remove("/g/a", kNoEnt)); }, "failed to remove `/g/a`: " + kNoEntMsg,
       true},
      {[] { return ptr(E::create_symlink("/g/a", kNoEnt)); },
       "failed to create symlink `/g/a`: " + kNoEntMsg, true},
      {[] { return ptr(E::target_is_directory("/g/a")); }, "target is a directory `/g/a`", false},
      {[] { return ptr(E::write("/g/a", kNoEnt)); }, "failed to write `/g/a`: " + kNoEntMsg, true},
      {[] { return ptr(E::set_permissions("/g/a", kNoEnt)); },
       "failed to set permissions `/g/a`: " + kNoEntMsg, true},
  });
  EXPECT_EQ(ProfileFsError::stat("/g/a", kNoEnt).debug(),
            "Stat { path: \"/g/a\", source: " + kNoEntDebug + " }");
  EXPECT_EQ(ProfileFsError::not_directory("/g/a").debug(), "NotDirectory { path: \"/g/a\" }");
}

TEST(HookErrorsTest, MessagesAndCauses) {
  check_rows({
      {[] { return ptr(HookListError::read_dir("/h", kNoEnt)); },
       "failed to read directory '/h': " + kNoEntMsg, true},
      {[] { return ptr(HookListError::stat("/h/a", kNoEnt)); },
       "failed to stat entry '/h/a': " + kNoEntMsg, true},
      {[] { return ptr(HookListError::not_executable("/h/a")); },
       "entry '/h/a' is not a regular executable file", false},
      {[] { return ptr(HookListError::non_utf8_name("/h/\xEF\xBF\xBD")); },
       "entry '/h/\xEF\xBF\xBD' has a non-UTF-8 filename", false},
      {[] { return ptr(HookError::hook_failed("10-a", -3, "boom\n")); },
       "hook '10-a' failed with exit code -3: boom\n", false},
      {[] { return ptr(HookError::hook_signaled("10-a", "")); },
       "hook '10-a' was terminated by signal: ", false},
      {[] { return ptr(HookError::execute("10-a", kNoEnt)); },
       "failed to execute hook '10-a': " + kNoEntMsg, true},
      // The listing error's message unchanged, its I/O error as the cause.
      {[] { return ptr(HookError::list_entries(HookListError::stat("/h/a", kNoEnt))); },
       "failed to stat entry '/h/a': " + kNoEntMsg, true},
  });
  EXPECT_EQ(HookError::hook_failed("x", 2, "o").debug(),
            "HookFailed { hook: \"x\", exit_code: 2, output: \"o\" }");
  EXPECT_EQ(HookError::list_entries(HookListError::not_executable("/h/a")).debug(),
            "ListEntries(NotExecutable { path: \"/h/a\" })");
}

TEST(ProfileBuildErrorTest, MessagesAndCauses) {
  using E = ProfileBuildError;
  check_rows({
      {[] { return ptr(E::conflict("bin/x", "/nix/store/a", "/nix/store/b")); },
       "symlink conflict at 'bin/x': provided by '/nix/store/a' and '/nix/store/b'", false},
      {[] { return ptr(E::create_dir("/p", kNoEnt)); },
       "failed to create directory '/p': " + kNoEntMsg, true},
      {[] { return ptr(E::remove_dir("/p", kNoEnt)); },
       "failed to remove directory '/p': " + kNoEntMsg, true},
      {[] { return ptr(E::create_symlink("/p", kNoEnt)); },
       "failed to create symlink '/p': " + kNoEntMsg, true},
      {[] { return ptr(E::read_store_path("/p", kNoEnt)); },
       "failed to read store directory '/p': " + kNoEntMsg, true},
      {[] { return ptr(E::stat_store_path("/p", kNoEnt)); },
       "failed to stat store entry '/p': " + kNoEntMsg, true},
      {[] { return ptr(E::symlink_cycle("/p")); }, "symlink cycle detected at '/p'", false},
      {[] { return ptr(E::rename(kNoEnt)); }, "failed to rename generation: " + kNoEntMsg, true},
      {[] { return ptr(E::sync("/p", kNoEnt)); }, "failed to sync '/p': " + kNoEntMsg, true},
      {[] { return ptr(E::read_dir(kNoEnt)); }, "failed to read profile directory: " + kNoEntMsg,
       true},
      {[] { return ptr(E::lock(kNoEnt)); }, "failed to acquire profile lock: " + kNoEntMsg, true},
      {[] { return ptr(E::generation_overflow("/p")); },
       "no generation number left in '/p': generation 4294967295 already exists", false},
  });
  EXPECT_EQ(E::lock(kNoEnt).debug(), "Lock { source: " + kNoEntDebug + " }");
  EXPECT_EQ(E::conflict("a", "b", "c").debug(),
            "Conflict { path: \"a\", pkg_a: \"b\", pkg_b: \"c\" }");
}

TEST(ProfileBuildErrorTest, HooksAroundAListingErrorWithoutCauseEndsAtTheHookError) {
  auto e = ProfileBuildError::hooks(
      HookError::list_entries(HookListError::not_executable("/g/hooks/10-a")));
  EXPECT_EQ(e.message(),
            "hook execution failed: entry '/g/hooks/10-a' is not a regular executable file");
  EXPECT_EQ(platform::error_chain(e),
            (std::vector<std::string>{
                "hook execution failed: entry '/g/hooks/10-a' is not a regular executable file",
                "entry '/g/hooks/10-a' is not a regular executable file"}));
  EXPECT_EQ(e.debug(), "Hooks(ListEntries(NotExecutable { path: \"/g/hooks/10-a\" }))");
}

TEST(ProfileBuildErrorTest, ManifestAroundWriteGeneratedAroundTargetIsDirectory) {
  auto inner = ManifestWriteError::write_generated(
      "/p/5-link.tmp/manifest", ProfileFsError::target_is_directory("/p/5-link.tmp/manifest"));
  EXPECT_EQ(inner.message(),
            "failed to write generated manifest to /p/5-link.tmp/manifest: target is a "
            "directory `/p/5-link.tmp/manifest`");
  auto e = ProfileBuildError::manifest(inner);
  auto chain = platform::error_chain(e);
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], "manifest error: " + inner.message());
  EXPECT_EQ(chain[2], "target is a directory `/p/5-link.tmp/manifest`");
  EXPECT_EQ(e.debug(),
            "Manifest(WriteGenerated { path: \"/p/5-link.tmp/manifest\", source: "
            "TargetIsDirectory { path: \"/p/5-link.tmp/manifest\" } })");
}

TEST(ManifestWriteErrorTest, SerializeAndWrite) {
  auto writer = platform::make_error<platform::MessageError>("invalid UTF-8 byte");
  auto s = ManifestWriteError::serialize(writer);
  EXPECT_EQ(s.message(), "failed to serialize manifest: invalid UTF-8 byte");
  EXPECT_EQ(s.source(), writer.get());
  EXPECT_EQ(s.debug(), "Serialize(\"invalid UTF-8 byte\")");
  auto w = ManifestWriteError::write("/g/manifest", kNoEnt);
  EXPECT_EQ(w.message(), "failed to write manifest to /g/manifest: " + kNoEntMsg);
  EXPECT_EQ(w.source()->message(), kNoEntMsg);
}

TEST(GenerationErrorTest, TupleVariantsAndScanGenerations) {
  auto read = GenerationError::read(std::make_shared<const OsError>(kNoEnt));
  EXPECT_EQ(read.message(), "manifest read failed: " + kNoEntMsg);
  EXPECT_EQ(read.debug(), "Read(" + kNoEntDebug + ")");
  auto scan = GenerationError::scan_generations(ProfileBuildError::read_dir(kNoEnt));
  EXPECT_EQ(platform::error_chain(scan),
            (std::vector<std::string>{
                "failed to scan generations: failed to read profile directory: " + kNoEntMsg,
                "failed to read profile directory: " + kNoEntMsg, kNoEntMsg}));
  EXPECT_EQ(scan.debug(), "ScanGenerations(ReadDir { source: " + kNoEntDebug + " })");
  auto current = GenerationError::current_not_found("/p/current");
  EXPECT_EQ(current.message(), "current generation not found at `/p/current`");
  EXPECT_EQ(current.source(), nullptr);
}

}  // namespace
}  // namespace tep_nix
