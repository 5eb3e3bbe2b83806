/*
 * Parses "name:base64" keys and signatures, builds the init-tarball message, and signs and
 * verifies it with Ed25519 through OpenSSL. parse_named_key is the shared first step: verification
 * parses both texts with it, compares their names, then checks the signature over
 * init_tarball_message; parse_secret_key also checks that the seed derives the stored public half.
 */
#include "tep-nix/src/signature/signature.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "platform/base64/base64.hpp"
#include "platform/core/text.hpp"

namespace tep_nix {

namespace {

// C0 controls, DEL, and the C1 controls in their UTF-8 form (0xC2 0x80 to 0xC2 0x9F). A name
// is echoed in messages and in the signer's output line; such a byte could rewrite either.
bool has_control_character(std::string_view name) {
  // A 0xC2 in the last position has no following byte to check and is accepted.
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < name.size()) {
      auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

bool ed25519_verify(const std::vector<std::uint8_t>& public_key,
                    const std::vector<std::uint8_t>& signature, std::string_view message) {
  Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  // A failure here yields false, so the caller reports VerificationFailed rather than a malformed
  // key.
  if (!key) return false;  // not a valid curve point
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Reads the first 32 bytes as the Ed25519 seed; callers pass the start of a 64-byte secret key.
Pkey private_key_from_seed(const std::uint8_t* seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32));
}

}  // namespace

std::expected<NamedKey, std::string> parse_named_key(std::string_view text,
                                                     std::size_t expected_len) {
  // The first ':' splits name from payload, so a name can never hold ':', while any later ':'
  // reaches the base64 decoder and is rejected there.
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::unexpected(std::string("missing ':' separator"));
  if (has_control_character(text.substr(0, colon)))
    return std::unexpected(std::string("key name holds a control character"));
  auto bytes = platform::base64::decode(text.substr(colon + 1));
  if (!bytes) return std::unexpected("invalid base64: " + bytes.error());
  if (bytes->size() != expected_len)
    return std::unexpected(
        platform::strprintf("expected %zu bytes, got %zu", expected_len, bytes->size()));
  // The name views `text`, so the NamedKey must not outlive the string it was parsed from.
  return NamedKey{text.substr(0, colon), std::move(*bytes)};
}

std::expected<void, SignatureError> parse_trusted_key(std::string_view text) {
  auto key = parse_named_key(text, kPublicKeySize);
  if (!key) return std::unexpected(SignatureError::malformed_public_key(key.error()));
  return {};
}

// Example: a digest starting 0xAB and ending 0x0F gives the tag, then "ab", ..., then "0f", 26 +
// 64 = 90 characters, matching kInitTarballMessageSize.
std::string init_tarball_message(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string message(kInitTarballDomainTag);
  for (std::uint8_t b : digest) {
    message.push_back(kHex[b >> 4]);
    message.push_back(kHex[b & 0x0F]);
  }
  return message;
}

std::expected<void, SignatureError> verify_init_tarball_signature(std::string_view trusted_key,
                                                                  const Sha256Digest& digest,
                                                                  std::string_view signature) {
  auto key = parse_named_key(trusted_key, kPublicKeySize);
  if (!key) return std::unexpected(SignatureError::malformed_public_key(key.error()));
  auto sig = parse_named_key(signature, kSignatureSize);
  if (!sig) return std::unexpected(SignatureError::malformed_signature(sig.error()));
  // Names must be byte-equal, so a case difference is KeyNameMismatch before any cryptography
  // runs.
  if (sig->name != key->name)
    return std::unexpected(
        SignatureError::key_name_mismatch(std::string(sig->name), std::string(key->name)));
  // The signed bytes are the hex message, not the raw digest, so signer and verifier must both
  // build it with init_tarball_message.
  if (!ed25519_verify(key->bytes, sig->bytes, init_tarball_message(digest)))
    return std::unexpected(SignatureError::verification_failed(std::string(key->name)));
  return {};
}

SecretKey::SecretKey(std::string name, const std::vector<std::uint8_t>& bytes)
    : name_(std::move(name)) {
  if (bytes.size() != kSecretKeySize) throw std::logic_error("BUG: secret key of the wrong size");
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}
SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
// The source's bytes are copied, then wiped, so only the moved-to key keeps the secret.
SecretKey::SecretKey(SecretKey&& other) noexcept
    : name_(std::move(other.name_)), bytes_(other.bytes_) {
  OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}

std::expected<SecretKey, SignatureError> parse_secret_key(std::string_view text) {
  auto parsed = parse_named_key(text, kSecretKeySize);
  if (!parsed) return std::unexpected(SignatureError::malformed_secret_key(parsed.error()));
  SecretKey key(std::string(parsed->name), parsed->bytes);
  // The parsed vector holds its own copy of the secret; it is wiped once the SecretKey holds the
  // bytes.
  OPENSSL_cleanse(parsed->bytes.data(), parsed->bytes.size());
  Pkey pkey = private_key_from_seed(key.bytes().data());
  std::array<std::uint8_t, kPublicKeySize> derived{};
  std::size_t len = derived.size();
  // The public key derived from the seed must equal bytes 32 to 63; CRYPTO_memcmp compares without
  // stopping at the first differing byte. A seed paired with another key's public half fails here.
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), derived.data(), &len) != 1 ||
      len != derived.size() ||
      CRYPTO_memcmp(derived.data(), key.bytes().data() + 32, derived.size()) != 0)
    return std::unexpected(SignatureError::malformed_secret_key(
        "seed and public key halves do not form a consistent Ed25519 key pair"));
  return key;
}

std::string sign_message(const SecretKey& key, std::string_view message) {
  // The OpenSSL key is rebuilt from the seed on each call; any failing step throws rather than
  // returning an error, as parse_secret_key already showed the seed derives a key.
  Pkey pkey = private_key_from_seed(key.bytes().data());
  MdCtx ctx(EVP_MD_CTX_new());
  std::vector<std::uint8_t> signature(kSignatureSize);
  std::size_t len = signature.size();
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != kSignatureSize)
    throw std::runtime_error("BUG: Ed25519 signing failed");
  // The output carries the key's own name, so verify_init_tarball_signature accepts it only
  // against a trusted key of the same name.
  return key.name() + ":" + platform::base64::encode(signature);
}

}  // namespace tep_nix
