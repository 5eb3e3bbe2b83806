#include "platform/url/host.hpp"

#include <idn2.h>

#include <cstdlib>
#include <memory>

#include "platform/core/text.hpp"
#include "platform/url/encode.hpp"
#include "platform/url/ip_address.hpp"

namespace platform::url {

namespace {

bool is_forbidden_host_code_point(char32_t c) {
  return std::u32string_view(U"\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::u32string_view::npos ||
         c == 0;
}

bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7f;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// An all-ASCII domain none of whose labels begins with "xn--" (in any case): UTS #46 would only
// lower it.
bool is_plain_ascii_domain(std::string_view domain) {
  for (unsigned char c : domain)
    if (c >= 0x80) return false;
  for (std::size_t start = 0; start <= domain.size();) {
    std::size_t dot = domain.find('.', start);
    std::string_view label = domain.substr(start, dot == domain.npos ? domain.npos : dot - start);
    if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
        label[2] == '-' && label[3] == '-')
      return false;
    if (dot == domain.npos) break;
    start = dot + 1;
  }
  return true;
}

std::expected<std::string, std::string> domain_to_ascii(std::string domain) {
  if (is_plain_ascii_domain(domain)) {
    for (char& c : domain) c = ascii_lower(c);
    return domain;
  }
  auto bad = [] { return std::unexpected(std::string("invalid international domain name")); };
  // A NUL would end the text libidn2 reads early; it is a forbidden code point anyway.
  if (domain.find('\0') != std::string::npos) return bad();
  uint8_t* out = nullptr;
  int rc =
      idn2_lookup_u8(reinterpret_cast<const uint8_t*>(domain.c_str()), &out, IDN2_NONTRANSITIONAL);
  std::unique_ptr<uint8_t, decltype(&std::free)> owned(out, &std::free);
  if (rc != IDN2_OK || out == nullptr || *out == 0) return bad();
  return std::string(reinterpret_cast<const char*>(out));
}

std::expected<std::string, std::string> parse_opaque_host(std::string_view input) {
  // Made at its size at once: an encoded host may be three times as long as its input, and
  // one grown piece by piece takes up to three times its size while it moves.
  std::size_t size = 0;
  for (std::size_t i = 0; i < input.size();) {
    const auto [c, length] = *decode_utf8_at(input, i);
    size += encoded_size(c, EncodeSet::C0Control);
    i += length;
  }
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < input.size();) {
    const auto [c, length] = *decode_utf8_at(input, i);
    i += length;
    if (is_forbidden_host_code_point(c))
      return std::unexpected(std::string("forbidden code point in host"));
    percent_encode(c, EncodeSet::C0Control, out);
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']')
      return std::unexpected(std::string("unclosed IPv6 address"));
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return address;
    return "[" + *address + "]";
  }
  if (opaque) return parse_opaque_host(input);
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return ascii;
  for (unsigned char c : *ascii)
    if (is_forbidden_domain_code_point(c))
      return std::unexpected(std::string("forbidden code point in host"));
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace platform::url
