/*
 * Checks the nix.conf edit at three levels. A table maps input text to expected output text for
 * the pure edit. A list of values must be refused by check_nix_conf_value. Real files are used to
 * test creation, the skipped second write and the order of error reports.
 */
#include "tep-nix/src/registration/nix_conf.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.hpp"

namespace tep_nix {
namespace {

using test_support::read_file;
using test_support::write_file;

constexpr const char* kUrl = "https://cache.example/a";
// The key's name is "cacheA", the part before ':'. Rotation compares against that name.
constexpr const char* kKey = "cacheA:newkey=";

TEST(AddNixConfSubstituter, LineForms) {
  struct Row {
    const char* name;
    const char* before;
    const char* after;
  } rows[] = {
      {"empty file gets both lines", "",
       "extra-substituters = https://cache.example/a\nextra-trusted-public-keys = "
       "cacheA:newkey=\n"},
      {"other lines kept, CRLF and missing final newline normalised",
       "a = 1\r\nextra-substituters = https://cache.example/a\r\nextra-trusted-public-keys = "
       "cacheA:newkey=",
       "a = 1\nextra-substituters = https://cache.example/a\nextra-trusted-public-keys = "
       "cacheA:newkey=\n"},
      {"odd spacing normalised and the URL appended",
       "extra-substituters=https://other   https://more\n",
       "extra-substituters = https://other https://more https://cache.example/a\n"
       "extra-trusted-public-keys = cacheA:newkey=\n"},
      {"key rotation keeps other caches in order, new key last",
       "extra-trusted-public-keys = cacheA:oldkey= cacheB:bkey=\n",
       "extra-trusted-public-keys = cacheB:bkey= cacheA:newkey=\n"
       "extra-substituters = https://cache.example/a\n"},
      {"substituters never pruned: a second URL on the same host is appended",
       "extra-substituters = https://cache.example/b\n",
       "extra-substituters = https://cache.example/b https://cache.example/a\n"
       "extra-trusted-public-keys = cacheA:newkey=\n"},
      {"commented-out settings do not count",
       "# extra-substituters = https://x\n#extra-trusted-public-keys=k:v\n",
       "# extra-substituters = https://x\n#extra-trusted-public-keys=k:v\n"
       "extra-substituters = https://cache.example/a\nextra-trusted-public-keys = "
       "cacheA:newkey=\n"},
      {"only the first substituters line receives the URL",
       "extra-substituters = https://one\nextra-substituters = https://two\n",
       "extra-substituters = https://one https://cache.example/a\nextra-substituters = "
       "https://two\n"
       "extra-trusted-public-keys = cacheA:newkey=\n"},
      {"a trailing comment keeps its place after the inserted value",
       "extra-substituters = https://one # our mirror\n"
       "extra-trusted-public-keys =# none yet\n",
       "extra-substituters = https://one https://cache.example/a # our mirror\n"
       "extra-trusted-public-keys = cacheA:newkey= # none yet\n"},
      {"a rotated key is dropped from every trusted-keys line; the new key goes to the first",
       "extra-trusted-public-keys = cacheB:b=\nx = y\nextra-trusted-public-keys = cacheA:old= "
       "cacheC:c=\n",
       "extra-trusted-public-keys = cacheB:b= cacheA:newkey=\nx = y\nextra-trusted-public-keys = "
       "cacheC:c=\n"
       "extra-substituters = https://cache.example/a\n"},
      {"the exact key stays however often it occurs",
       "extra-trusted-public-keys =  cacheA:newkey=   cacheA:newkey=\n",
       "extra-trusted-public-keys = cacheA:newkey= cacheA:newkey=\nextra-substituters = "
       "https://cache.example/a\n"},
      {"a token without ':' is named by its whole text and rotated like a key",
       "extra-trusted-public-keys = cacheA cacheAB\n",
       "extra-trusted-public-keys = cacheAB cacheA:newkey=\nextra-substituters = "
       "https://cache.example/a\n"},
      {"key text is trimmed of Unicode white space",
       "\xC2\xA0 extra-substituters\t= https://cache.example/a\n",
       "extra-substituters = https://cache.example/a\nextra-trusted-public-keys = "
       "cacheA:newkey=\n"},
  };
  // Each row passes the same URL and key, so only the starting text varies between rows.
  for (const auto& r : rows)
    EXPECT_EQ(add_nix_conf_substituter(r.before, kUrl, kKey), r.after) << r.name;
}

TEST(CheckNixConfValue, InjectionRefused) {
  for (const char* bad :
       {"https://a\nextra-substituters = https://evil", "https://a b", "k:v\r", "k:\tv",
        "https://a\x7f", "https://a/#frag", "", "k:\xC2\xA0v", "k:\xFF"}) {
    auto r = check_nix_conf_value("cache URL", bad);
    EXPECT_FALSE(r) << bad;
  }
  auto r = check_nix_conf_value("cache URL", "https://a\nb");
  ASSERT_FALSE(r);
  // The message shows the value escaped, so the embedded newline appears as the two characters
  // backslash and n.
  EXPECT_EQ(r.error().message(),
            "refusing cache URL \"https://a\\nb\": nix.conf values cannot hold white space or "
            "control characters");
  // The characters '.', '-', '+', '/' and '=' that keys commonly contain are accepted.
  EXPECT_TRUE(check_nix_conf_value("cache public key", "cache.example-1:AAAA+/=="));
}

TEST(WriteNixConfSubstituters, CreatesFileAndIsIdempotent) {
  test_support::TempDir dir;
  auto conf = dir / "etc/nix/nix.conf";
  // The directories etc/nix do not exist yet, so this first call succeeds on a path with missing
  // parents.
  ASSERT_TRUE(write_nix_conf_substituters(conf, kUrl, kKey));
  std::string first = read_file(conf);
  EXPECT_EQ(
      first,
      "extra-substituters = https://cache.example/a\nextra-trusted-public-keys = cacheA:newkey=\n");

  // Second run: nothing is written (the file keeps its inode and its old modification time).
  struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
  // Setting the modification time to 1000 makes any rewrite by the second call visible.
  ASSERT_EQ(utimensat(AT_FDCWD, conf.c_str(), old_times, 0), 0);
  struct stat before {};
  ASSERT_EQ(stat(conf.c_str(), &before), 0);
  ASSERT_TRUE(write_nix_conf_substituters(conf, kUrl, kKey));
  struct stat after {};
  ASSERT_EQ(stat(conf.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_file(conf), first);
  // No temporary file is left next to nix.conf after a run that did not write.
  EXPECT_FALSE(std::filesystem::exists(dir / "etc/nix/nix.conf.tmp"));
}

TEST(WriteNixConfSubstituters, RefusesBeforeReadingAndReportsReadErrors) {
  test_support::TempDir dir;
  // An injected line break is refused before the file is even looked at: a directory in the
  // file's place would otherwise be a read error.
  std::filesystem::create_directory(dir / "nix.conf");
  auto injected =
      write_nix_conf_substituters(dir / "nix.conf", "https://a\ntrusted-users = evil", kKey);
  ASSERT_FALSE(injected);
  // The refusal keeps its NixConfValueError type inside the generic result error.
  EXPECT_NE(dynamic_cast<const NixConfValueError*>(injected.error().get()), nullptr);

  // With valid values, the directory in the file's place makes the read fail, and this is reported
  // as RegistryWriteError::Kind::Read.
  auto dir_read = write_nix_conf_substituters(dir / "nix.conf", kUrl, kKey);
  ASSERT_FALSE(dir_read);
  auto* rw = dynamic_cast<const RegistryWriteError*>(dir_read.error().get());
  ASSERT_NE(rw, nullptr);
  EXPECT_EQ(rw->kind(), RegistryWriteError::Kind::Read);

  // A lone 0xE9 byte is not valid UTF-8, so the existing file is refused.
  write_file(dir / "latin1.conf", "a = caf\xE9\n");
  auto bad_utf8 = write_nix_conf_substituters(dir / "latin1.conf", kUrl, kKey);
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error()->message(), "failed to read " + (dir / "latin1.conf").string() +
                                             ": stream did not contain valid UTF-8");
  // A refused file is left with its bytes exactly as they were.
  EXPECT_EQ(read_file(dir / "latin1.conf"), "a = caf\xE9\n");
}

}  // namespace
}  // namespace tep_nix
