/*
 * Reads and writes IPv4 and IPv6 addresses the way the URL Standard does. ends_in_number picks out
 * hosts that must be IPv4. parse_ipv4 reads each dotted part in decimal, octal or hex and prints
 * the 32-bit result in dotted decimal. parse_ipv6 fills eight 16-bit pieces, reading a dotted tail
 * through read_embedded_ipv4 and moving the pieces after "::" to the end. serialize_ipv6 writes
 * the pieces back, dropping the zeros that compressed_run chooses.
 */
#include "platform/url/ip_address.hpp"

#include <optional>
#include <vector>

namespace platform::url {

namespace {

constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;

// Always returns at least one part: "" gives [""] and "1.2." gives ["1", "2", ""], so callers can
// take back() without checking.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == text.npos ? text.npos : dot - start));
    if (dot == text.npos) return parts;
    start = dot + 1;
  }
}

int digit_value(char32_t c, int radix) {
  int v = c >= '0' && c <= '9'   ? static_cast<int>(c - '0')
          : c >= 'a' && c <= 'f' ? static_cast<int>(c - 'a' + 10)
          : c >= 'A' && c <= 'F' ? static_cast<int>(c - 'A' + 10)
                                 : 99;
  return v < radix ? v : -1;
}

// A number of an IPv4 address; values past 2^40 read as 2^40, which every check refuses alike.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  // "0x" alone leaves nothing to read and yields 0; a lone "0" stays decimal.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    int d = digit_value(static_cast<unsigned char>(c), radix);
    if (d < 0) return std::nullopt;
    // Once the value reaches kSaturated it stays there, so a very long digit string cannot wrap
    // around to a small number.
    value = value >= kSaturated ? kSaturated : value * radix + d;
  }
  return value;
}

std::string hex(std::uint16_t piece) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int shift = 12; shift >= 0; shift -= 4)
    if (int d = (piece >> shift) & 0xf; d != 0 || !out.empty() || shift == 0)
      out.push_back(kDigits[d]);
  return out;
}

// The first longest run of two or more zero pieces, or 8 when there is none.
std::size_t compressed_run(const std::array<std::uint16_t, 8>& a) {
  // best_len starts at 1, so only runs of two or more count, and the strict > keeps the first of
  // equal runs; for 1,0,0,2,0,0,0,3 the result is 4.
  std::size_t best = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  return best;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  const std::size_t compress = compressed_run(a);
  std::string out;
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && a[i] == 0) continue;
    ignore_zero = false;
    if (i == compress) {
      // At index 0 nothing precedes, so both colons are written; elsewhere the piece before
      // already ended in ':'. For 0,0,0,0,0,0,0,1 the output is "::1".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    out += hex(a[i]);
    if (i != 7) out.push_back(':');
  }
  return out;
}

std::unexpected<std::string> bad_ipv6() {
  return std::unexpected(std::string("invalid IPv6 address"));
}

// The dotted IPv4 tail of an IPv6 address, from c on, into two pieces at index.
bool read_embedded_ipv4(std::string_view s, std::size_t& p, std::array<std::uint16_t, 8>& a,
                        std::size_t& index) {
  int numbers_seen = 0;
  while (p < s.size()) {
    if (numbers_seen > 0) {
      if (s[p] != '.' || numbers_seen >= 4) return false;
      ++p;
    }
    if (p >= s.size() || s[p] < '0' || s[p] > '9') return false;
    int piece = -1;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      int n = static_cast<int>(s[p] - '0');
      // A number that began with 0 may not go on, so "01" is refused.
      if (piece == 0) return false;
      piece = piece < 0 ? n : piece * 10 + n;
      if (piece > 255) return false;
      ++p;
    }
    a[index] = static_cast<std::uint16_t>(a[index] * 0x100 + piece);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++index;
  }
  return numbers_seen == 4;
}

}  // namespace

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // All-decimal parts such as "09" count as numbers even though parse_ipv4_number refuses them, so
  // such hosts go on to fail as IPv4 rather than pass as domains.
  if (!last.empty() && last.find_first_not_of("0123456789") == last.npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  auto bad = [] { return std::unexpected(std::string("invalid IPv4 address")); };
  if (parts.size() > 4) return bad();
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return bad();
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return bad();
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return bad();
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string((address >> shift) & 0xff);
  }
  return out;
}

std::expected<std::string, std::string> parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> a{};
  std::size_t index = 0, p = 0;
  std::optional<std::size_t> compress;
  auto at = [&](std::size_t i) {
    // Past the end this yields 0, which no digit, ':' or '.' test matches.
    return i < s.size() ? char32_t{static_cast<unsigned char>(s[i])} : char32_t{0};
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad_ipv6();
    p += 2;
    compress = ++index;
  }
  while (p < s.size()) {
    if (index == 8) return bad_ipv6();
    if (s[p] == ':') {
      if (compress) return bad_ipv6();
      ++p;
      compress = ++index;
      continue;
    }
    unsigned value = 0, length = 0;
    for (int d; length < 4 && (d = digit_value(at(p), 16)) >= 0; ++p, ++length)
      value = value * 16 + d;
    if (at(p) == '.') {
      // A '.' starts an IPv4 tail, which needs two free pieces, hence index at most 6. The digits
      // already read as hex are then read again as decimal.
      if (length == 0 || index > 6) return bad_ipv6();
      p -= length;
      if (!read_embedded_ipv4(s, p, a, index)) return bad_ipv6();
      break;
    }
    if (at(p) == ':') {
      if (++p >= s.size()) return bad_ipv6();
    } else if (p < s.size()) {
      return bad_ipv6();
    }
    a[index++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Shifts the pieces written after "::" to the end. For "1::2", compress is 2 and index is 3,
    // so a[2] swaps with a[7], giving 1,0,0,0,0,0,0,2.
    std::size_t swaps = index - *compress;
    for (std::size_t i = 7; i != 0 && swaps > 0; --i, --swaps)
      std::swap(a[i], a[*compress + swaps - 1]);
  } else if (index != 8) {
    return bad_ipv6();
  }
  return serialize_ipv6(a);
}

}  // namespace platform::url
