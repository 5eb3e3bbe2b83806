#include "open/utils/config-migration/src/pool_url.hpp"

#include <array>

namespace config_migration {

namespace {

bool is_special_scheme(std::string_view scheme) {
  static constexpr std::array<std::string_view, 6> kSpecial = {"ftp",   "file", "http",
                                                               "https", "ws",   "wss"};
  for (std::string_view s : kSpecial)
    if (s == scheme) return true;
  return false;
}

// The default ports of the special schemes that the URL layer does not know itself; a port
// equal to its scheme's default is not part of the URL.
bool is_default_port(std::string_view scheme, std::string_view port) {
  return (scheme == "ws" && port == "80") || (scheme == "wss" && port == "443");
}

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Whether the text after "scheme://" has a path before its query or fragment. The URL layer
// reports "/" either way.
bool written_with_path(std::string_view full) {
  std::size_t start = full.find("://");
  if (start == std::string_view::npos) return true;
  std::string_view rest = full.substr(start + 3);
  std::size_t end = rest.find_first_of("?#");
  return rest.substr(0, end).find('/') != std::string_view::npos;
}

// A browser-style parser drops leading and trailing C0 controls and spaces and every tab and
// line break before it reads the text; the URL layer refuses them instead, which would drop a
// pool whose address was typed with a stray blank.
std::string without_ignored_blanks(std::string text) {
  auto ignored_at_ends = [](unsigned char c) { return c <= 0x20; };
  std::size_t begin = 0, end = text.size();
  while (begin < end && ignored_at_ends(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && ignored_at_ends(static_cast<unsigned char>(text[end - 1]))) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i)
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out.push_back(text[i]);
  return out;
}

std::string serialize(const platform::url::Url& u, const std::string& host, std::string_view path) {
  std::string out = u.scheme + "://";
  // Credentials in a pool address are part of it: dropping them would lose the setting.
  if (u.user) {
    out += *u.user;
    if (u.password) out += ":" + *u.password;
    out += "@";
  }
  out += host;
  if (u.port) out += ":" + *u.port;
  out += path;
  if (u.query) out += "?" + *u.query;
  if (u.fragment) out += "#" + *u.fragment;
  return out;
}

}  // namespace

std::expected<PoolUrl, std::string> parse_pool_url(std::string_view stock_url) {
  PoolUrl out;
  out.explicit_scheme = stock_url.find("://") != std::string_view::npos;
  std::string full = without_ignored_blanks(
      out.explicit_scheme ? std::string(stock_url)
                          : std::string(kDefaultPoolScheme) + std::string(stock_url));
  auto parsed = platform::url::parse_absolute(full);
  if (!parsed) return std::unexpected(parsed.error());
  out.parts = std::move(*parsed);
  const bool special = is_special_scheme(out.parts.scheme);
  if (out.parts.port && is_default_port(out.parts.scheme, *out.parts.port)) out.parts.port.reset();
  if (out.parts.host) out.host = special ? ascii_lower(*out.parts.host) : *out.parts.host;
  std::string_view path = out.parts.path;
  if (!special && path == "/" && !written_with_path(full)) path = "";
  out.serialization = serialize(out.parts, out.host, path);
  return out;
}

}  // namespace config_migration
