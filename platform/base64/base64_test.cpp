/*
 * Checks the base64 codec against the RFC 4648 vectors, a round trip of every byte value, and the
 * exact error text that decode returns for each kind of malformed input.
 */
#include "platform/base64/base64.hpp"

#include <gtest/gtest.h>

namespace platform::base64 {
namespace {

// Copies the decoded bytes into a string so that they compare directly with the plain text.
std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> rows[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  // Each row is checked in both directions: encode must give exactly the encoded text, and decode
  // must give back the plain text.
  for (auto [plain, encoded] : rows) {
    EXPECT_EQ(encode(std::string_view(plain)), encoded);
    auto d = decode(encoded);
    ASSERT_TRUE(d) << encoded << ": " << d.error();
    EXPECT_EQ(as_text(*d), plain);
  }
  // All 256 byte values. Since 256 leaves a remainder of 1 when divided by 3, the last group ends
  // in "==" and its last symbol must pass the unused-bits check.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(as_text(*decode(encode(all))), all);
}

TEST(Base64, DecoderMessagesVerbatim) {
  // Offsets are byte positions in the input. "Zm9vY===" fails on length because its five symbols
  // leave a tail of 1. "Zh==" and "Zm9=" fail because 'h' (33) and '9' (61) have nonzero unused
  // low bits.
  const std::pair<const char*, const char*> rows[] = {
      {"Zm9v:g==", "Invalid symbol 58, offset 4."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm8=\n", "Invalid symbol 10, offset 4."},
      {" Zm9v", "Invalid symbol 32, offset 0."},
      {"Zm9v-_==", "Invalid symbol 45, offset 4."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zm9vY===", "Invalid input length: 8"},
      {"Zg", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zm8==", "Invalid padding"},
      {"Zm9v=", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (auto [input, message] : rows) {
    auto d = decode(input);
    ASSERT_FALSE(d) << input;
    EXPECT_EQ(d.error(), message) << input;
  }
}

}  // namespace
}  // namespace platform::base64
