#include "platform/url/url.hpp"

#include <curl/curl.h>

#include <memory>

#include "platform/core/text.hpp"

namespace platform::url {

namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

// One part of the URL, or none when the URL does not have it.
std::optional<std::string> get_part(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string value(out);
  curl_free(out);
  return value;
}

}  // namespace

std::expected<Url, std::string> parse_absolute(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("Malformed input to a URL function"));
  UrlHandle h(curl_url());
  if (!h) return std::unexpected(std::string("Out of memory"));
  std::string owned(text);
  // Schemes this libcurl cannot fetch (ftp, stratum+tcp, ...) are still URLs to read.
  if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(rc)));
  Url u;
  u.scheme = get_part(h.get(), CURLUPART_SCHEME).value_or("");
  for (char& c : u.scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  u.user = get_part(h.get(), CURLUPART_USER);
  u.password = get_part(h.get(), CURLUPART_PASSWORD);
  u.host = get_part(h.get(), CURLUPART_HOST);
  // libcurl decodes a percent-escaped host and then lets DEL and '%' through ("%7f", "%%44"),
  // although it refuses DEL written as it is; it also lets through bytes that are no UTF-8
  // ("%DD"). Such a host cannot be written back as the same URL (nor into a JSON document), and
  // a browser-style parser refuses them all.
  if (u.host && (u.host->find_first_of("\x7f%") != std::string::npos ||
                 !platform::is_valid_utf8(*u.host)))
    return std::unexpected(std::string(curl_url_strerror(CURLUE_BAD_HOSTNAME)));
  u.port = get_part(h.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  u.path = get_part(h.get(), CURLUPART_PATH).value_or("");
  u.query = get_part(h.get(), CURLUPART_QUERY);
  u.fragment = get_part(h.get(), CURLUPART_FRAGMENT);
  return u;
}

}  // namespace platform::url
