// The byte layout shared by the compact package records and their packed metadata: counts and
// lengths as little-endian base-128 numbers (seven bits a byte, the top bit set on every byte
// but the last), texts as their length and bytes. The reader trusts its input: it reads only
// what the writer of the same block made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tep_nix::packed {

inline std::size_t varint_size(std::uint64_t n) {
  std::size_t size = 1;
  for (; n >= 0x80; n >>= 7) ++size;
  return size;
}

// Writes at `out`, which has room for varint_size(n) bytes; returns the end.
inline char* put_varint(char* out, std::uint64_t n) {
  for (; n >= 0x80; n >>= 7) *out++ = static_cast<char>((n & 0x7f) | 0x80);
  *out++ = static_cast<char>(n);
  return out;
}

inline void append_varint(std::string& out, std::uint64_t n) {
  char buf[10];
  out.append(buf, static_cast<std::size_t>(put_varint(buf, n) - buf));
}

inline void append_text(std::string& out, std::string_view text) {
  append_varint(out, text.size());
  out.append(text);
}

struct Reader {
  const char* at;

  unsigned byte() { return static_cast<unsigned char>(*at++); }
  std::uint64_t varint() {
    std::uint64_t n = 0;
    for (unsigned shift = 0;; shift += 7) {
      unsigned b = byte();
      n |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) return n;
    }
  }
  std::string_view bytes(std::uint64_t size) {
    std::string_view b(at, static_cast<std::size_t>(size));
    at += b.size();
    return b;
  }
  std::string_view text() { return bytes(varint()); }
};

}  // namespace tep_nix::packed
