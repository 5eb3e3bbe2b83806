/*
 * Decoding one UTF-8 character at a position is the base of the rest: validation, lossy
 * conversion, truncation and trimming all walk the text with decode_utf8_at, and lossy conversion
 * also asks invalid_prefix_len how many bytes one U+FFFD replaces. escape_value builds on
 * escape_controls. Strict decimal parsing and two ways of formatting into a std::string complete
 * the set.
 */
#include "platform/core/text.hpp"

#include <cstdarg>
#include <cstdio>

namespace platform {

// Needs i < s.size(), since s[i] is read unchecked. Lead bytes C0, C1 and F5..FF are refused at
// once, which rules out the overlong two-byte forms; the longer forms are checked after decoding.
std::optional<Utf8Char> decode_utf8_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return Utf8Char{c, 1};
  std::size_t n;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + n > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // E0 80 AF decodes to 0x2F, below 0x800, so the three-byte form is overlong; F4 90 80 80 decodes
  // to 0x110000, past the last code point.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return std::nullopt;
  return Utf8Char{cp, n};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
  auto c = decode_utf8_at(s, i);
  return c ? c->length : 0;
}

// Length of the maximal prefix of an invalid sequence that is to be replaced by one U+FFFD.
std::size_t invalid_prefix_len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 1;
  std::size_t k = 1;
  for (; k < n && i + k < s.size(); ++k) {
    unsigned char d = b(i + k);
    unsigned char lo = 0x80, hi = 0xBF;
    // After E0, ED, F0 and F4 the second byte has a narrower range, so ED A0 80 stops at k = 1 and
    // each of its bytes gets its own U+FFFD, while the truncated E2 82 returns 2 and gets one.
    if (k == 1) {
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (d < lo || d > hi) break;
  }
  return k;
}

}  // namespace

std::string escape_controls(std::string_view utf8, bool keep_line_feeds) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    auto next = i + 1 < utf8.size() ? static_cast<unsigned char>(utf8[i + 1]) : 0;
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080..U+009F
      out += strprintf("\\u{%x}", next);
      ++i;
    } else if (c == '\t' || (c == '\n' && keep_line_feeds) || (c >= 0x20 && c != 0x7F)) {
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += strprintf("\\u{%x}", c);
    }
  }
  return out;
}

std::string escape_value(std::string_view text) {
  std::string out;
  // Backslashes are not escaped, so the output has no control character left for a second pass to
  // change.
  for (char c : escape_controls(text, false)) {
    if (c == '\t')
      out += "\\t";
    else
      out.push_back(c);
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = utf8_seq_len(bytes, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = utf8_seq_len(bytes, i);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_prefix_len(bytes, i);
    }
  }
  return out;
}

std::string display_path(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

std::string truncate_chars(std::string_view utf8, std::size_t max_chars) {
  std::size_t chars = 0, i = 0;
  while (i < utf8.size() && chars < max_chars) {
    std::size_t n = utf8_seq_len(utf8, i);
    // An invalid byte counts as one character here, whereas lossy_utf8 may replace several bytes
    // with one U+FFFD.
    i += n ? n : 1;
    ++chars;
  }
  return std::string(utf8.substr(0, i));
}

std::string_view trim_ws(std::string_view s) {
  // Length of a white-space character at the front (0 when none).
  auto ws_front = [](std::string_view t) -> std::size_t {
    if (t.empty()) return 0;
    auto c = decode_utf8_at(t, 0);
    return c && is_white_space(c->code_point) ? c->length : 0;
  };
  while (std::size_t n = ws_front(s)) s.remove_prefix(n);
  // From the back: try the longest forms first.
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    // Tries the last 1, then 2, then 3 bytes, which are the lengths of the White_Space forms; a
    // match must decode to one character that spans exactly those bytes. For x E3 80 80, the one-
    // and two-byte tails fail as lone continuation bytes, and the three-byte tail is U+3000.
    for (std::size_t n : {1u, 2u, 3u}) {
      if (s.size() >= n && ws_front(s.substr(s.size() - n)) == n) {
        s.remove_suffix(n);
        changed = true;
        break;
      }
    }
  }
  return s;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying: with v = 1844674407370955161, digit 5 still fits
    // (18446744073709551615) but digit 6 does not.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::uint32_t> parse_decimal_u32(std::string_view s) {
  auto v = parse_decimal_u64(s);
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::string strprintf(const char* f, ...) {
  va_list ap;
  va_start(ap, f);
  va_list ap2;
  // The first vsnprintf uses up ap, so the second needs its own copy; a negative or zero length
  // leaves the result empty.
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, f, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<std::size_t>(n));
    // The extra byte holds the NUL that vsnprintf writes at out[n].
    std::vsnprintf(out.data(), out.size() + 1, f, ap2);
  }
  va_end(ap2);
  return out;
}

std::string fmt(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto it = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A "{}" with no argument left is copied as it is, and unused arguments are dropped:
    // fmt("{}{}", {"a"}) gives "a{}".
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && it != args.end()) {
      out.append(*it++);
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

}  // namespace platform
