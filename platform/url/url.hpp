// Absolute URLs, read with libcurl's URL parser.
//
// Where its reading differs from a browser-style (WHATWG) parser:
// - A special scheme without slashes ("http:example.com") and an opaque URL ("mailto:a@b")
//   are refused here as not absolute; a browser-style parser accepts both.
// - The host keeps its letter case ("Example.COM"); a browser-style parser lowers it.
// - An empty path of a URL with an authority reads as "/" for every scheme; a browser-style
//   parser gives "/" only for the special schemes and "" for others ("stratum+tcp://h:1").
// - "file://localhost/x" reads with no host, as in a browser-style parser; any other host of a
//   file URL is refused here, while a browser-style parser keeps it.
// - Percent-escapes are kept as written and not checked ("%zz" passes).
// - Leading or trailing blanks are refused; a browser-style parser strips them.
// - A blank or a control character in the path is refused ("Bad path"); a browser-style parser
//   percent-encodes it.
// The scheme is lowered and a scheme's default port is dropped, as a browser-style parser does.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::url {

struct Url {
  std::string scheme;                   // lower case
  std::optional<std::string> user;      // as written (still percent-encoded)
  std::optional<std::string> password;  // as written (still percent-encoded)
  std::optional<std::string> host;      // none when the URL has none; IPv6 in brackets
  std::optional<std::string> port;      // digits; none when absent or the scheme's default
  std::string path;                     // as written, never empty for a URL with a host
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'
};

// The error is the parser's reason ("Bad scheme", "No host part in the URL", ...).
std::expected<Url, std::string> parse_absolute(std::string_view text);

}  // namespace platform::url
