/*
 * Tests the manifest reader and writers against real temporary directories. Small helpers build
 * the one-package sample manifest, make directories and symbolic links, and read an entry's mode
 * with lstat, so a link shows up as a link rather than as its target. The Readers fixture writes
 * the sample into `3-link` through write_generation_manifest before each reader test, so every
 * read also checks the writer's round trip. Umask changes the process-wide mask and puts it back
 * when the test ends.
 */
#include "tep-nix/src/profile/generation_manifest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/temp_dir.hpp"

namespace tep_nix {
namespace {

using std::filesystem::path;
using test_support::TempDir;
using test_support::write_file;

// Every comparison in these tests is against this one package, so a field added here changes what
// each round trip checks.
Manifest sample_manifest() {
  ManifestPackage p;
  p.version = "1.2.0";
  p.store_path = "/nix/store/aaaa-miner-1.2.0";
  p.description = "mining daemon";
  p.upgrade_strategy = ApplyStrategy::Reboot;
  p.installed_by = InstalledBy::System;
  p.installed_from = "local";
  Manifest m;
  m.packages.emplace("miner", p);
  return m;
}

// ASSERT inside a void helper returns only from the helper; the test still records the failure but
// goes on running.
void mkdir_or_fail(const path& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p; }
void symlink_or_fail(const std::string& target, const path& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a value; a
// failed lstat leaves the zeroed st_mode, which matches no file type.
mode_t mode_of(const path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

// Restores the process umask when the test ends.
struct Umask {
  // umask(2) returns the previous mask, which is kept so the destructor can restore it.
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

// The manifest name starts as a link to a package's file. The write must replace the link with a
// regular file and leave the package file as it was. It must do this while umask 0077 would strip
// the group and other bits.
TEST(WriteGenerationManifest, ReplacesALinkToAPackageFileAndReadsBackIdentical) {
  TempDir d;
  write_file(d / "pkg-manifest", "package's own file");
  mkdir_or_fail(d / "5-link.tmp");
  symlink_or_fail((d / "pkg-manifest").string(), d / "5-link.tmp/manifest");
  Umask restrictive(0077);
  const Manifest m = sample_manifest();
  ASSERT_TRUE(write_generation_manifest(d / "5-link.tmp", m));

  const path f = d / "5-link.tmp/manifest";
  EXPECT_TRUE(S_ISREG(mode_of(f)));
  // Created with 0644 under umask 0077, the file would get 0600; 0644 here shows the mode is set
  // explicitly.
  EXPECT_EQ(mode_of(f) & 07777, 0644u);
  EXPECT_EQ(test_support::read_file(f), render_manifest(m));  // byte-exact, no final newline
  EXPECT_EQ(test_support::read_file(d / "pkg-manifest"), "package's own file");
  auto back = read_generation_manifest(d / "5-link.tmp");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
}

// A directory named `manifest` (g1) and a link to a directory (g2) both fail with WriteGenerated.
// The inner message names the same path twice, and the inner error has no cause of its own.
TEST(WriteGenerationManifest, DirectoryOrLinkToOneStopsTheWrite) {
  TempDir d;
  mkdir_or_fail(d / "g1");
  mkdir_or_fail(d / "g1/manifest");
  mkdir_or_fail(d / "g2");
  symlink_or_fail((d / "g1").string(), d / "g2/manifest");
  for (const char* g : {"g1", "g2"}) {
    const std::string where = (d / g / "manifest").string();
    auto r = write_generation_manifest(d / g, sample_manifest());
    ASSERT_FALSE(r) << g;
    EXPECT_EQ(r.error().kind(), ManifestWriteError::Kind::WriteGenerated);
    EXPECT_EQ(r.error().message(), "failed to write generated manifest to " + where +
                                       ": target is a directory `" + where + "`");
    EXPECT_EQ(r.error().source()->source(), nullptr);
  }
}

// gen/etc is a relative link to the package's etc. Writing under it must turn gen/etc into a real
// directory of links to each package file, plus the new file, leaving the package directory
// unchanged.
TEST(WriteGeneratedFile, LinkedParentBecomesARealDirectoryOfLinks) {
  TempDir d;
  mkdir_or_fail(d / "pkg");
  mkdir_or_fail(d / "pkg/etc");
  for (const char* n : {"b.conf", "a.conf", "c.conf"}) write_file(d / "pkg/etc" / n, n);
  mkdir_or_fail(d / "gen");
  // The target is resolved from gen/, the directory holding the link, so it reaches d/pkg/etc.
  symlink_or_fail("../pkg/etc", d / "gen/etc");  // relative to the link's own directory

  // The doubled '/' collapses as relative_path_components does, so the leaf is new.conf inside
  // etc.
  ASSERT_TRUE(write_generated_file(d / "gen", "etc//new.conf", "new"));
  EXPECT_TRUE(S_ISDIR(mode_of(d / "gen/etc")));
  for (const char* n : {"a.conf", "b.conf", "c.conf"}) {
    EXPECT_TRUE(S_ISLNK(mode_of(d / "gen/etc" / n))) << n;
    EXPECT_EQ(test_support::read_file(d / "gen/etc" / n), n);
  }
  EXPECT_EQ(test_support::read_file(d / "gen/etc/new.conf"), "new");
  EXPECT_FALSE(std::filesystem::exists(d / "pkg/etc/new.conf"));  // the package is untouched
  // Writing over one of the links replaces the link, not the package's file.
  ASSERT_TRUE(write_generated_file(d / "gen", "etc/a.conf", "mine"));
  // The second write replaced the link gen/etc/a.conf; the package's own a.conf still holds its
  // old bytes.
  EXPECT_EQ(test_support::read_file(d / "pkg/etc/a.conf"), "a.conf");
  EXPECT_EQ(test_support::read_file(d / "gen/etc/a.conf"), "mine");
}

// A regular-file parent and a link to a file are NotDirectory at the entry's own path. A dangling
// link is Stat, reported at the path its target resolves to.
TEST(WriteGeneratedFile, ParentErrors) {
  TempDir d;
  mkdir_or_fail(d / "gen");
  write_file(d / "gen/file", "");
  symlink_or_fail("missing", d / "gen/dangling");
  symlink_or_fail("file", d / "gen/tofile");

  auto r = write_generated_file(d / "gen", "file/x", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProfileFsError::Kind::NotDirectory);
  EXPECT_EQ(r.error().path(), (d / "gen/file").string());

  r = write_generated_file(d / "gen", "dangling/x", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProfileFsError::Kind::Stat);
  // The error names gen/missing, the link's resolved target, not gen/dangling.
  EXPECT_EQ(r.error().path(), (d / "gen/missing").string());

  r = write_generated_file(d / "gen", "tofile/x", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProfileFsError::Kind::NotDirectory);
  EXPECT_EQ(r.error().path(), (d / "gen/tofile").string());

  // Missing parents are created.
  ASSERT_TRUE(write_generated_file(d / "gen", "a/b/c", "deep"));
  EXPECT_EQ(test_support::read_file(d / "gen/a/b/c"), "deep");
}

// Inner "." and repeated '/' are dropped, but a leading "." or any ".." is rejected. "" gives no
// components, yet write_generated_file rejects it because there is no leaf to write.
TEST(RelativePathComponents, Table) {
  const std::pair<const char*, std::vector<std::string>> ok[] = {
      {"manifest", {"manifest"}},
      {"a/b", {"a", "b"}},
      {"a//b/", {"a", "b"}},
      {"a/./b", {"a", "b"}},
      {"", {}},
  };
  for (const auto& [rel, parts] : ok) EXPECT_EQ(*relative_path_components(rel), parts) << rel;
  // "./a" and "." fail while "a/./b" passes: only a "." after the first component is dropped.
  for (const char* rel : {"/etc/x", "..", "a/../b", "a/..", "./a", "."}) {
    auto r = relative_path_components(rel);
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error().message(), std::string("invalid relative path `") + rel + "`");
  }
  TempDir d;
  for (const char* rel : {"", "/abs", "../x"}) {
    auto r = write_generated_file(d.path(), rel, "x");
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error().kind(), ProfileFsError::Kind::InvalidRelativePath);
  }
}

// A profile with generations for the readers.
class Readers : public ::testing::Test {
 protected:
  // The reader tests depend on this write succeeding; ASSERT stops SetUp, and the test, if it does
  // not.
  void SetUp() override {
    p = dir.path();
    mkdir_or_fail(p / "3-link");
    ASSERT_TRUE(write_generation_manifest(p / "3-link", sample_manifest()));
  }
  TempDir dir;
  path p;
};

// The first pass has no `current`, the second a `current` pointing at the absent 9-link. Both must
// give the same CurrentNotFound message; a link to 3-link then reads the sample.
TEST_F(Readers, CurrentMissingOrDanglingIsCurrentNotFound) {
  const std::string where = (p / "current").string();
  for (bool dangling : {false, true}) {
    if (dangling) symlink_or_fail("9-link", p / "current");
    auto r = read_current_generation_manifest(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), GenerationError::Kind::CurrentNotFound);
    EXPECT_EQ(r.error().message(), "current generation not found at `" + where + "`");
  }
  // symlink(2) fails with EEXIST on an existing name, so the dangling link is removed first.
  ASSERT_EQ(::unlink((p / "current").c_str()), 0);
  symlink_or_fail("3-link", p / "current");
  EXPECT_EQ(*read_current_generation_manifest(p), sample_manifest());
}

// 4-link is a directory with no manifest, so the numbered read gets past GenerationNotFound. It
// then meets a missing file (Read, with the OS error text), trailing bytes after the JSON (Parse),
// and a byte that is not UTF-8 (Read, not Parse).
TEST_F(Readers, MissingMalformedAndNonUtf8FilesHaveTheirOwnErrors) {
  mkdir_or_fail(p / "4-link");
  auto missing = read_numbered_generation_manifest(p, 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), GenerationError::Kind::Read);
  EXPECT_EQ(missing.error().message(),
            "manifest read failed: No such file or directory (os error 2)");

  write_file(p / "4-link/manifest", "{\"packages\": {}} x");
  auto malformed = read_numbered_generation_manifest(p, 4);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind(), GenerationError::Kind::Parse);
  EXPECT_EQ(malformed.error().message().rfind("manifest parse failed: ", 0), 0u);
  // 23 is the length of "manifest parse failed: ", so the source carries exactly the JSON reader's
  // own message.
  EXPECT_EQ(malformed.error().source()->message(), malformed.error().message().substr(23));

  write_file(p / "4-link/manifest", "{\"packages\": {\"\xff\": 1}}");
  auto bad_utf8 = read_numbered_generation_manifest(p, 4);
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().kind(), GenerationError::Kind::Read);
  EXPECT_EQ(bad_utf8.error().message(), "manifest read failed: stream did not contain valid UTF-8");
}

// Generation 8 has no `8-link`. The error carries the number and the path, in both the display
// form and the debug form.
TEST_F(Readers, NumberedGenerationMissing) {
  auto r = read_numbered_generation_manifest(p, 8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), GenerationError::Kind::GenerationNotFound);
  EXPECT_EQ(r.error().message(), "generation 8 not found at `" + (p / "8-link").string() + "`");
  EXPECT_EQ(r.error().debug(),
            "GenerationNotFound { generation: 8, path: \"" + (p / "8-link").string() + "\" }");
  EXPECT_EQ(*read_numbered_generation_manifest(p, 3), sample_manifest());
}

// Once the dangling 5-link is the highest name, reading fails with GenerationNotFound at 5-link
// instead of returning 3-link.
TEST_F(Readers, LatestDoesNotFallBackPastADanglingNewest) {
  EXPECT_EQ(*read_latest_generation_manifest(p), sample_manifest());
  symlink_or_fail("gone", p / "5-link");
  auto r = read_latest_generation_manifest(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), GenerationError::Kind::GenerationNotFound);
  EXPECT_EQ(r.error().path(), (p / "5-link").string());
  EXPECT_EQ(*read_latest_generation_manifest(p / "missing"), std::nullopt);
  // 3-link holds only `manifest`, so as a profile directory it has no generation names and gives
  // nullopt.
  EXPECT_EQ(*read_latest_generation_manifest(p / "3-link"), std::nullopt);  // no generation names
}

}  // namespace
}  // namespace tep_nix
