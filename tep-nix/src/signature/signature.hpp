// Named keys ("name:base64"), the signed message of an init tarball, Ed25519 signing and
// verification. Pure functions: no state, no input or output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tep-nix/src/signature/sha256.hpp"
#include "tep-nix/src/signature/signature_error.hpp"

namespace tep_nix {

// Signer and verifier must share these 26 bytes exactly; never change them.
inline constexpr std::string_view kInitTarballDomainTag = "tep-nix init-tarball sigv1";
static_assert(kInitTarballDomainTag.size() == 26);

inline constexpr std::size_t kInitTarballMessageSize = 90;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kSecretKeySize = 64;  // seed, then the public key

struct NamedKey {
  std::string_view name;  // a slice of the parsed text
  std::vector<std::uint8_t> bytes;
};

// "name:base64". Errors: "missing ':' separator", "key name holds a control character",
// "invalid base64: {decoder's message}", "expected {} bytes, got {}". Nothing is trimmed.
std::expected<NamedKey, std::string> parse_named_key(std::string_view text,
                                                     std::size_t expected_len);

// Checks that `text` reads as a public key; MalformedPublicKey otherwise.
std::expected<void, SignatureError> parse_trusted_key(std::string_view text);

// The domain tag followed by the digest in lower-case hexadecimal.
std::string init_tarball_message(const Sha256Digest& digest);

// Key, then signature, then names (byte-equal), then the Ed25519 check over the message.
std::expected<void, SignatureError> verify_init_tarball_signature(std::string_view trusted_key,
                                                                  const Sha256Digest& digest,
                                                                  std::string_view signature);

// A secret key whose seed and public half belong together. The bytes are wiped on destruction.
class SecretKey {
 public:
  SecretKey(std::string name, const std::vector<std::uint8_t>& bytes);
  ~SecretKey();
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  SecretKey(SecretKey&& other) noexcept;

  const std::string& name() const { return name_; }
  const std::array<std::uint8_t, kSecretKeySize>& bytes() const { return bytes_; }

 private:
  std::string name_;
  std::array<std::uint8_t, kSecretKeySize> bytes_{};
};

// Parses a (trimmed) secret key text: MalformedSecretKey with the parser's message, or with
// "seed and public key halves do not form a consistent Ed25519 key pair".
std::expected<SecretKey, SignatureError> parse_secret_key(std::string_view text);

// The signature text "name:base64" over `message`.
std::string sign_message(const SecretKey& key, std::string_view message);

inline std::string sign_init_tarball(const SecretKey& key, const Sha256Digest& digest) {
  return sign_message(key, init_tarball_message(digest));
}

}  // namespace tep_nix
