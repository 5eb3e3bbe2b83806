// Absolute URLs, read and written as the WHATWG URL Standard's basic URL parser and URL
// serializer do for an input without a base URL.
//
// The input is UTF-8; a text that is not valid UTF-8 is refused. Domain names go through
// UTS #46 processing (libidn2, non-transitional, without the STD3 rules); an all-ASCII domain
// with no "xn--" label is only lowered, as the Standard allows. libidn2 also applies IDNA2008's
// rules to the other domains, so it refuses a few that the Standard accepts: symbols outside
// IDNA2008 ("\u2603.com"), labels longer than 63 bytes, labels that begin or end with '-'.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::url {

struct Url {
  std::string scheme;    // lower case
  std::string username;  // percent-encoded; empty when none
  std::string password;  // percent-encoded; empty when none
  // The serialized host: a domain in ASCII, dotted IPv4, IPv6 in brackets, an opaque host, or
  // empty (a "file:" URL without a host, "sc:///p"). None when the URL has no authority.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  // The serialized path: "/a/b" (each segment after a slash), or the opaque path as it stands
  // ("mailto:a@b" has the path "a@b").
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  // The URL serializer's text (what a browser shows as href), handed over in pieces: the parts
  // where they stand and the marks between them, so that a long URL need not be held twice.
  void serialize(const std::function<void(std::string_view)>& piece) const;
  // The pieces joined.
  std::string href() const;
};

// The error is the reason the text is no URL ("port out of range", "invalid IPv4 address").
std::expected<Url, std::string> parse_absolute(std::string_view text);

// The URL that scheme + "://" + rest reads as, for a scheme in lower case that is not special,
// without that text being made.
std::expected<Url, std::string> parse_with_authority(std::string_view scheme,
                                                     std::string_view rest);

// http, https, ws, wss, ftp and file.
bool is_special_scheme(std::string_view scheme);

}  // namespace platform::url
