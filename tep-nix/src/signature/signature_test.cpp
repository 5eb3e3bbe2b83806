/*
 * Tests Ed25519 signing against published vectors, the exact init-tarball message layout,
 * verification outcomes and their typed errors, the named-key parser's messages, secret-key
 * consistency, and interoperation with signatures from the openssl command line. The first
 * vector's key pair serves as the factory key throughout, and expected strings are compared
 * verbatim, so any change to a message or to the signing scheme shows up here.
 */
#include "tep-nix/src/signature/signature.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/base64/base64.hpp"
#include "tests/support/temp_dir.hpp"

namespace tep_nix {
namespace {

// Decodes two hex digits per byte; a trailing odd digit is dropped and invalid digits make
// std::stoi throw.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string b64(std::string_view bytes) { return platform::base64::encode(bytes); }

Sha256Digest digest_of(std::string_view data) { return Sha256::of(data); }

// RFC 8032, section 7.1, tests 1 to 3.
struct Rfc8032Vector {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};
// Each message is given in hex, the first being empty, so signing an empty message is covered.
constexpr Rfc8032Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6594a7c15e9716ed28dc027beceea1ec40a"},
};

// Ed25519 signing is deterministic, so the text must match the published signature exactly.
TEST(Ed25519, Rfc8032VectorsSignDeterministically) {
  for (const auto& v : kVectors) {
    // The 64-byte secret layout: the 32-byte seed followed by the 32-byte public key.
    std::string secret = from_hex(v.seed) + from_hex(v.public_key);
    auto key = parse_secret_key("rfc:" + b64(secret));
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(sign_message(*key, from_hex(v.message)), "rfc:" + b64(from_hex(v.signature)));
  }
}

// The first RFC vector's key pair, used for the init-tarball cases.
std::string public_text(std::string name = "factory") {
  return name + ":" + b64(from_hex(kVectors[0].public_key));
}
// Dereferences without checking, relying on the vector forming a consistent pair.
SecretKey factory_secret(std::string name = "factory") {
  return *parse_secret_key(name + ":" +
                           b64(from_hex(kVectors[0].seed) + from_hex(kVectors[0].public_key)));
}

TEST(InitTarballMessage, TagThenLowerCaseHex) {
  Sha256Digest zero{};
  EXPECT_EQ(init_tarball_message(zero), "tep-nix init-tarball sigv1" + std::string(64, '0'));
  Sha256Digest d{};
  d[0] = 0xAB;
  d[31] = 0x0F;
  std::string m = init_tarball_message(d);
  // Offset 26 holds the first byte's hex and offset 88 the last's: 26 + 2 × 31 = 88, with 90
  // characters in all.
  ASSERT_EQ(m.size(), kInitTarballMessageSize);
  EXPECT_EQ(m.substr(26, 2), "ab");
  EXPECT_EQ(m.substr(88), "0f");
  // Compares against the well-known SHA-256 of "abc", tying the message to Sha256::of.
  EXPECT_EQ(init_tarball_message(digest_of("abc")).substr(26),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The signature a device checks, computed once with the openssl command line over the message
// "tep-nix init-tarball sigv1" followed by the hex SHA-256 of "abc", with the first RFC key.
TEST(SignInitTarball, FixedDigestGivesTheFixedSignature) {
  // Pins the exact signature text, so any change to the tag, the hex format or the key encoding
  // breaks this test.
  EXPECT_EQ(sign_init_tarball(factory_secret(), digest_of("abc")),
            "factory:Y+H5iOyTpMaL1Lh0gUJ6GeK+Ln+wlGdv5DsjhjRZj47stSV2mDV6BFCOoOuzyZeNLYbvY6l/7bs6XLXN"
            "zysuAA==");
  EXPECT_TRUE(verify_init_tarball_signature(
      public_text(), digest_of("abc"),
      "factory:Y+H5iOyTpMaL1Lh0gUJ6GeK+Ln+wlGdv5DsjhjRZj47stSV2mDV6BFCOoOuzyZeNLYbvY6l/7bs6XLXNzysu"
      "AA=="));
}

TEST(VerifyInitTarball, SignedByUsVerifiesAndFailuresAreTyped) {
  Sha256Digest d = digest_of("tarball bytes");
  std::string sig = sign_init_tarball(factory_secret(), d);
  EXPECT_TRUE(verify_init_tarball_signature(public_text(), d, sig));

  // One extra byte in the hashed data changes the digest, so the same signature fails with
  // VerificationFailed naming the trusted key.
  auto tampered = verify_init_tarball_signature(public_text(), digest_of("tarball bytes!"), sig);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().kind(), SignatureError::Kind::VerificationFailed);
  EXPECT_EQ(tampered.error().message(), "Ed25519 signature verification failed for key 'factory'");
  EXPECT_EQ(tampered.error().debug(), "VerificationFailed { key_name: \"factory\" }");

  // Another key under the same name.
  std::string other_pub = "factory:" + b64(from_hex(kVectors[1].public_key));
  // Same name, different public key: the names match, so the failure comes from the Ed25519 check
  // itself.
  auto wrong_key = verify_init_tarball_signature(other_pub, d, sig);
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().kind(), SignatureError::Kind::VerificationFailed);

  // Names differing only in case never reach the cryptographic check.
  auto mismatch = verify_init_tarball_signature(public_text("Factory"), d, sig);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "signature key name 'factory' does not match trusted key name 'Factory'");
  EXPECT_EQ(mismatch.error().debug(),
            "KeyNameMismatch { signature: \"factory\", trusted: \"Factory\" }");

  // Empty names match each other.
  EXPECT_TRUE(
      verify_init_tarball_signature(public_text(""), d, sign_init_tarball(factory_secret(""), d)));
}

// Each call fails at the first bad input, so a bad key hides a bad signature, and a valid key with
// a 32-byte signature reports the signature's length.
TEST(VerifyInitTarball, MalformedInputsInCheckOrder) {
  Sha256Digest d{};
  std::string sig = sign_init_tarball(factory_secret(), d);
  auto bad_key = verify_init_tarball_signature("factory", d, "also bad");
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().message(), "malformed public key: missing ':' separator");
  EXPECT_EQ(bad_key.error().debug(), "MalformedPublicKey(\"missing ':' separator\")");
  // A public-key text passed as the signature decodes to 32 bytes, not the 64 a signature needs.
  auto bad_sig = verify_init_tarball_signature(public_text(), d, public_text());
  ASSERT_FALSE(bad_sig);
  EXPECT_EQ(bad_sig.error().message(), "malformed signature: expected 64 bytes, got 32");
  EXPECT_EQ(bad_sig.error().kind(), SignatureError::Kind::MalformedSignature);
}

TEST(ParseNamedKey, MessagesVerbatim) {
  std::string key32 = b64(std::string(32, '\x01'));  // 44 characters, one '='
  // Dropping the final '=' leaves 43 characters, which the decoder rejects as bad padding.
  std::string unpadded = key32.substr(0, 43);
  // Every text must fail with exactly this message; the decoder's messages report the offending
  // byte's value and offset, and the control-character check runs before decoding, as the tab row
  // with bad base64 shows.
  const std::pair<std::string, std::string> rows[] = {
      {"no separator", "missing ':' separator"},
      {"name:", "expected 32 bytes, got 0"},
      {"name:" + key32.substr(0, 10) + ":" + key32.substr(11),
       "invalid base64: Invalid symbol 58, offset 10."},
      {"name:" + key32 + "\n", "invalid base64: Invalid symbol 10, offset 44."},
      {"name:" + unpadded, "invalid base64: Invalid padding"},
      {"name:" + b64(std::string(64, 'x')), "expected 32 bytes, got 64"},
      {"name:AAAAA", "invalid base64: Invalid input length: 5"},
      {"name:AB==", "invalid base64: Invalid last symbol 66, offset 1."},
      {"na\x1b[2Jme:" + key32, "key name holds a control character"},
      {"\nname:" + key32, "key name holds a control character"},
      {"name\x7f:" + key32, "key name holds a control character"},
      {"name\xc2\x9b:" + key32, "key name holds a control character"},
      {"na\tme:AAAAA", "key name holds a control character"},
  };
  for (const auto& [text, message] : rows) {
    auto k = parse_named_key(text, 32);
    ASSERT_FALSE(k) << text;
    EXPECT_EQ(k.error(), message) << text;
  }
  // The text lives in a named string because NamedKey::name views it; a temporary would leave the
  // view dangling.
  std::string empty_name_text = ":" + key32;
  auto empty_name = parse_named_key(empty_name_text, 32);
  ASSERT_TRUE(empty_name);
  EXPECT_EQ(empty_name->name, std::string_view());
  std::string accented = "caf\xc3\xa9\xc2\xa0:" + key32;  // U+00E9, U+00A0: no controls
  EXPECT_TRUE(parse_named_key(accented, 32));
  std::string spaced = "a b:" + key32;
  auto k = parse_named_key(spaced, 32);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->name, std::string_view("a b"));
  EXPECT_EQ(k->bytes, std::vector<std::uint8_t>(32, 1));
  // 31 bytes fail the length check; parse_trusted_key wraps the parser's message in
  // MalformedPublicKey.
  auto trusted = parse_trusted_key("x:" + b64(std::string(31, 'a')));
  ASSERT_FALSE(trusted);
  EXPECT_EQ(trusted.error().message(), "malformed public key: expected 32 bytes, got 31");
}

TEST(ParseSecretKey, HalvesMustBelongTogether) {
  // Seed from one vector and public half from another: both lengths are right, so only the
  // derivation check catches it.
  std::string mixed = from_hex(kVectors[0].seed) + from_hex(kVectors[1].public_key);
  auto k = parse_secret_key("n:" + b64(mixed));
  ASSERT_FALSE(k);
  EXPECT_EQ(
      k.error().message(),
      "malformed secret key: seed and public key halves do not form a consistent Ed25519 key pair");
  // A bare 32-byte seed fails on length before any derivation.
  auto short_key = parse_secret_key("n:" + b64(from_hex(kVectors[0].seed)));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message(), "malformed secret key: expected 64 bytes, got 32");
}

// A signature made by the openssl command line over the 90-byte message verifies.
TEST(VerifyInitTarball, SignatureFromOpensslCommandLine) {
  // Skipped, not failed, where the openssl command is not installed.
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
  test_support::TempDir dir;
  Sha256Digest d = digest_of("a factory tarball");
  test_support::write_file(dir / "msg", init_tarball_message(d));
  std::string q = "cd '" + dir.path().string() + "' && ";
  // Generates a fresh key, exports its public half as DER and signs the message file raw, so this
  // code is checked against an independent Ed25519 signer.
  ASSERT_EQ(std::system((q + "openssl genpkey -algorithm ed25519 -out key.pem 2>/dev/null && "
                             "openssl pkey -in key.pem -pubout -outform DER -out pub.der && "
                             "openssl pkeyutl -sign -rawin -inkey key.pem -in msg -out sig.bin")
                            .c_str()),
            0);
  std::string der = test_support::read_file(dir / "pub.der");
  ASSERT_EQ(der.size(), 44u);  // SubjectPublicKeyInfo: 12-byte prefix, then the raw key
  // Strips the 12-byte prefix to get the 32 raw key bytes that parse_named_key expects.
  std::string pub = "ops:" + b64(der.substr(12));
  std::string sig = "ops:" + b64(test_support::read_file(dir / "sig.bin"));
  EXPECT_TRUE(verify_init_tarball_signature(pub, d, sig));
  auto other = verify_init_tarball_signature(pub, digest_of("another tarball"), sig);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), SignatureError::Kind::VerificationFailed);
}

}  // namespace
}  // namespace tep_nix
