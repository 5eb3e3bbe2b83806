/*
 * Percent-encodes single code points against the URL Standard's encode sets and turns "%XX"
 * escapes back into bytes. in_set decides whether a code point is escaped. percent_encode then
 * writes its UTF-8 bytes, made by append_utf8, as one "%XX" each. encoded_size returns that same
 * length without writing anything, so callers can reserve space first.
 */
#include "platform/url/encode.hpp"

namespace platform::url {

namespace {

// Code points outside printable ASCII (0x20..0x7e) are in every set; each set only adds some
// printable characters.
bool in_set(char32_t c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  auto any_of = [c](std::u32string_view chars) { return chars.find(c) != chars.npos; };
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return any_of(U" \"<>`");
    case EncodeSet::Query:
      return any_of(U" \"#<>");
    case EncodeSet::SpecialQuery:
      return any_of(U" \"#<>'");
    case EncodeSet::Path:
      return any_of(U" \"#<>?`{}");
    case EncodeSet::Userinfo:
      return any_of(U" \"#<>?`{}/:;=@[\\]^|");
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

}  // namespace

void percent_encode(char32_t c, EncodeSet set, std::string& out) {
  if (!in_set(c, set)) {
    // Only printable ASCII gets here, so c fits in one byte.
    out.push_back(static_cast<char>(c));
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string bytes;
  append_utf8(c, bytes);
  for (unsigned char b : bytes) {
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
}

// Must agree with percent_encode: 1 for a character passed through, else three per UTF-8 byte,
// e.g. 6 for U+00E9 ("%C3%A9").
std::size_t encoded_size(char32_t c, EncodeSet set) {
  if (!in_set(c, set)) return 1;
  return 3 * (c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs two hex digits after '%': "%41" becomes 'A', while "%zz" or a trailing "%4" is copied
    // unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace platform::url
