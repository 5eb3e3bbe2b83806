/*
 * Tests sign_init_tarball end to end through files in a temporary directory. The fixture's sign
 * helper writes the key and tarball, runs the command, and returns either the line or "error: "
 * followed by the rendered error chain. The cases cover verification against the matching public
 * key, an empty key name, and each key-parse failure without key material in the message. They
 * also cover the order and wording of file errors.
 */
#include "tep-nix/src/bin/cli/sign_command.hpp"

#include <gtest/gtest.h>

#include "platform/base64/base64.hpp"
#include "tep-nix/src/signature/signature.hpp"
#include "tests/support/temp_dir.hpp"

namespace tep_nix::cli {
namespace {

// A throw-away key pair made for these tests only.
constexpr const char* kSecret =
    "test-1:4RUr3wa8hAp4TZOhvzlNbuhef/bmkmjUcHoZ2xez6Wz6ggXUgfnoofleAA0dZ25v1tA/"
    "j77F2FML+HKC4xOu5g==";
constexpr const char* kPublic = "test-1:+oIF1IH56KH5XgANHWdub9bQP4++xdhTC/hyguMTruY=";

class SignInitTarball : public testing::Test {
 protected:
  // Both files are rewritten on each call, so one fixture can sign several key and tarball pairs
  // in turn.
  std::string sign(const std::string& key_text, const std::string& tarball_bytes) {
    test_support::write_file(dir_ / "key", key_text);
    test_support::write_file(dir_ / "t.tar.gz", tarball_bytes);
    auto line = sign_init_tarball(dir_ / "key", dir_ / "t.tar.gz");
    if (!line) return "error: " + platform::render_colon_chain(*line.error());
    return *line;
  }
  test_support::TempDir dir_;
};

TEST_F(SignInitTarball, SignatureVerifiesAgainstThePublicKey) {
  for (std::string tarball :
       {std::string(), std::string("tarball bytes"), std::string(200000, 'x')}) {
    std::string line = sign(std::string(kSecret) + "\n", tarball);
    ASSERT_TRUE(line.starts_with("test-1:")) << line;
    // 88 is the base64 length, with padding, of a 64-byte Ed25519 signature.
    EXPECT_EQ(line.size(), std::string("test-1:").size() + 88);
    EXPECT_EQ(line, sign(kSecret, tarball)) << "deterministic, white space around the key ignored";
    EXPECT_TRUE(verify_init_tarball_signature(kPublic, Sha256::of(tarball), line));
    // The same line must not verify for a tarball that differs by one byte.
    EXPECT_FALSE(verify_init_tarball_signature(kPublic, Sha256::of(tarball + "!"), line));
  }
}

TEST_F(SignInitTarball, EmptyKeyNameGivesALineStartingWithTheColon) {
  std::string secret(kSecret);
  // The substring starts at the ':' itself, so the key text has an empty name before the
  // separator.
  std::string line = sign(secret.substr(secret.find(':')), "t");
  EXPECT_TRUE(line.starts_with(":")) << line;
}

TEST_F(SignInitTarball, FailuresNeverShowTheKey) {
  std::string secret(kSecret);
  std::string body = secret.substr(secret.find(':') + 1);
  auto decoded = *platform::base64::decode(body);
  std::vector<std::uint8_t> swapped(decoded.begin(), decoded.end());
  swapped[40] ^= 1;  // public half no longer matches the seed
  struct Case {
    std::string key;
    std::string message;
  } cases[] = {
      {"no-separator", "malformed secret key: missing ':' separator"},
      {std::string(kPublic), "malformed secret key: expected 64 bytes, got 32"},
      {"test\r\x1b[1A-1:" + body, "malformed secret key: key name holds a control character"},
      {"k:" + platform::base64::encode(swapped),
       "malformed secret key: seed and public key halves do not form a consistent Ed25519 key "
       "pair"},
  };
  for (const Case& c : cases) {
    std::string error = sign(c.key, "t");
    EXPECT_EQ(error, "error: " + c.message);
    // The first 12 characters of the base64 key body must appear in no failure message.
    EXPECT_EQ(error.find(body.substr(0, 12)), std::string::npos);
  }
  // '@' is outside the base64 alphabet. Only the prefix is compared, because the decoder's own
  // detail follows it.
  EXPECT_TRUE(sign("k:@@@@", "t").starts_with("error: malformed secret key: invalid base64: "));
}

TEST_F(SignInitTarball, MissingFilesAreReportedWithTheirPath) {
  auto no_key = sign_init_tarball(dir_ / "absent", dir_ / "absent.tar");
  ASSERT_FALSE(no_key);
  EXPECT_EQ(platform::render_colon_chain(*no_key.error()),
            "reading secret key " + (dir_ / "absent").string() +
                ": No such file or directory (os error 2)");
  // The tarball is hashed before the key is parsed: a missing tarball wins over a bad key.
  test_support::write_file(dir_ / "bad-key", "not a key");
  auto no_tarball = sign_init_tarball(dir_ / "bad-key", dir_ / "absent.tar");
  ASSERT_FALSE(no_tarball);
  EXPECT_EQ(no_tarball.error()->message(), "opening tarball " + (dir_ / "absent.tar").string());
  // A key file is read up to 64 KiB, not until memory runs out.
  test_support::write_file(dir_ / "huge-key", std::string(kSecret) + std::string(65536, ' '));
  auto huge = sign_init_tarball(dir_ / "huge-key", dir_ / "absent.tar");
  ASSERT_FALSE(huge);
  EXPECT_EQ(platform::render_colon_chain(*huge.error()),
            "reading secret key " + (dir_ / "huge-key").string() + ": file too large");
  test_support::write_file(dir_ / "t.tar", "t");
  // kSecret is 95 characters long ("test-1:" plus 88 base64 characters), so this file is 65536
  // bytes exactly, right at the limit.
  test_support::write_file(dir_ / "full-key", std::string(kSecret) + std::string(65536 - 95, ' '));
  EXPECT_TRUE(sign_init_tarball(dir_ / "full-key", dir_ / "t.tar")) << "64 KiB exactly is read";
  // The directory itself is passed as the tarball. Opening it succeeds but reading fails, so the
  // message says "reading tarball" rather than "opening".
  auto directory = sign_init_tarball(dir_ / "bad-key", dir_.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error()->message(), "reading tarball " + dir_.path().string());
}

}  // namespace
}  // namespace tep_nix::cli
