// Strict base64 and the named keys built on it. A text that decodes is the canonical encoding
// of its bytes; any bytes encode to a text that decodes back to them. A named key that reads is
// exactly its name, ':' and the canonical encoding of a key of the asked length.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "platform/base64/base64.hpp"
#include "tep-nix/src/signature/signature.hpp"

namespace {

// Whether `text` is the canonical encoding of some bytes, read without the decoder: groups of
// four alphabet characters, "=" only as the last one or two, unused bits of the last group 0.
bool is_canonical_base64(std::string_view text) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return false;
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  std::string_view body = text.substr(0, text.size() - pad);
  if (body.find_first_not_of(kAlphabet) != std::string_view::npos) return false;
  if (pad == 0) return true;
  const std::size_t last = kAlphabet.find(body.back());
  return pad == 2 ? (last & 0x0F) == 0 : (last & 0x03) == 0;
}

void check_base64(std::string_view text) {
  auto decoded = platform::base64::decode(text);
  FUZZ_CHECK(decoded.has_value() == is_canonical_base64(text), std::string(text));
  if (decoded) FUZZ_CHECK(platform::base64::encode(*decoded) == text);
  const std::string encoded = platform::base64::encode(text);
  FUZZ_CHECK(encoded.size() % 4 == 0);
  auto back = platform::base64::decode(encoded);
  FUZZ_CHECK(back.has_value(), encoded);
  FUZZ_CHECK(std::string(back->begin(), back->end()) == text, encoded);
}

void check_named_key(std::string_view text, std::size_t expected_len) {
  auto key = tep_nix::parse_named_key(text, expected_len);
  if (!key) return;
  FUZZ_CHECK(key->bytes.size() == expected_len);
  FUZZ_CHECK(std::string(key->name) + ":" + platform::base64::encode(key->bytes) == text);
}

// The key texts of the registry and the command line, and a signature over a fixed digest:
// whatever they hold, checking never faults.
void check_keys(std::string_view key_text, std::string_view signature_text) {
  (void)tep_nix::parse_trusted_key(key_text);
  if (auto secret = tep_nix::parse_secret_key(key_text)) {
    FUZZ_CHECK(secret->name().size() <= key_text.size());
  }
  tep_nix::Sha256Digest digest{};
  (void)tep_nix::verify_init_tarball_signature(key_text, digest, signature_text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_base64(fuzz::as_text(data, size));
  FuzzedDataProvider in(data, size);
  const std::size_t expected_len = in.ConsumeIntegralInRange<std::size_t>(0, 80);
  const std::string key_text = in.ConsumeRandomLengthString();
  const std::string signature_text = in.ConsumeRemainingBytesAsString();
  check_named_key(key_text, expected_len);
  check_keys(key_text, signature_text);
  return 0;
}
