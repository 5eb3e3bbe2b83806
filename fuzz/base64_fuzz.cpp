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

void check_base64(std::string_view text) {
  auto decoded = platform::base64::decode(text);
  if (decoded) {
    FUZZ_CHECK(platform::base64::encode(*decoded) == text);
  } else {
    FUZZ_CHECK(!decoded.error().empty());
  }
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
