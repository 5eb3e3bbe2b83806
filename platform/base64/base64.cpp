/*
 * Encodes bytes as standard base64 with '=' padding, and decodes that text strictly into bytes or
 * an error message. The encoder packs each group of up to three bytes into a 24-bit integer and
 * emits four symbols, using '=' for the bytes that are missing. The decoder first checks the whole
 * text: the symbols, where padding begins, the length and the unused bits. Only then does it
 * gather six bits per symbol and emit a byte whenever eight bits are available.
 */
#include "platform/base64/base64.hpp"

#include <algorithm>

#include "platform/core/text.hpp"

namespace platform::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet: gives a symbol's 6-bit value, or -1 for any byte outside the alphabet,
// including '='.
int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string invalid_symbol(unsigned char byte, std::size_t offset) {
  return strprintf("Invalid symbol %u, offset %zu.", static_cast<unsigned>(byte), offset);
}

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  // One four-symbol block per started group of three bytes; for example, 4 bytes give (4 + 2) / 3
  // * 4 = 8 symbols.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    // The bytes missing from a short last group shift in as zeros, so the group always holds 24
    // bits with its first byte in the top eight.
    for (std::size_t k = 0; k < 3; ++k)
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    // Symbol k takes the six bits starting at bit 18 - 6k. For n bytes, n + 1 symbols carry data;
    // for n = 1 that gives two symbols followed by "==".
    for (std::size_t k = 0; k < 4; ++k)
      out.push_back(k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=');
  }
  return out;
}

std::string encode(const std::vector<std::uint8_t>& bytes) {
  return encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
  // Symbols up to the first '='; after it only further '=' may follow.
  std::size_t symbols = text.size();
  // A single pass over the text. Afterwards `symbols` is the index of the first '=', or the whole
  // length if there is none.
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      if (symbols == text.size()) symbols = i;
    } else if (symbol_value(c) < 0) {
      return std::unexpected(invalid_symbol(c, i));
    } else if (symbols != text.size()) {
      // A symbol after padding is reported at the offset of the first '=', not at the symbol
      // itself; for example, "Zg==Zg==" reports offset 2.
      return std::unexpected(invalid_symbol('=', symbols));  // padding before a symbol
    }
  }
  // tail is the number of symbols in the incomplete last block. A single symbol holds only 6 bits,
  // less than one byte, so a tail of 1 is refused before the padding is looked at.
  std::size_t tail = symbols % 4;
  if (tail == 1) return std::unexpected(strprintf("Invalid input length: %zu", text.size()));
  std::size_t padding = text.size() - symbols;
  // A tail of 0 needs no padding, 3 needs one '=' and 2 needs two. For example, "Zm8" fails with
  // tail 3 and padding 0, and "Zm9v=" fails with tail 0 and padding 1.
  if (padding != (4 - tail) % 4) return std::unexpected(std::string("Invalid padding"));
  if (tail != 0) {
    // The bits of the last symbol that fall beyond the final byte must be zero.
    auto last = static_cast<unsigned char>(text[symbols - 1]);
    // Two symbols carry 12 bits for one byte, which leaves the low 4 bits of the last symbol
    // unused; three symbols carry 18 bits for two bytes, which leaves 2.
    int unused_mask = tail == 2 ? 0x0F : 0x03;
    if (symbol_value(last) & unused_mask)
      return std::unexpected(strprintf("Invalid last symbol %u, offset %zu.",
                                       static_cast<unsigned>(last), symbols - 1));
  }

  std::vector<std::uint8_t> out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  // Only the symbols before the padding are read. The checks above guarantee that symbol_value is
  // never -1 here.
  for (std::size_t i = 0; i < symbols; ++i) {
    acc =
        (acc << 6) | static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    // After a byte is emitted, 0, 2 or 4 bits remain pending. The unsigned accumulator drops high
    // bits as it shifts, but those bits have already been emitted, and the mask keeps only the
    // byte.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace platform::base64
