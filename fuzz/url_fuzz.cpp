// URLs: the shared URL layer, the pool addresses of the stock configuration and the source
// URL check of the server registry. What reads is well formed; a pool address with a host
// reads again from its own serialization to the same serialization.
#include <cstdint>
#include <string>

#include "fuzz/check.hpp"
#include "open/utils/config-migration/src/pool_url.hpp"
#include "platform/url/url.hpp"
#include "tep-nix/src/servers_config/servers_config.hpp"

namespace {

void check_absolute(std::string_view text) {
  auto url = platform::url::parse_absolute(text);
  if (!url) {
    FUZZ_CHECK(!url.error().empty());
    return;
  }
  FUZZ_CHECK(!url->scheme.empty());
  for (char c : url->scheme) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'), url->scheme);
  if (url->host) {
    FUZZ_CHECK(!url->path.empty());
    for (unsigned char c : *url->host) FUZZ_CHECK(c > 0x20 && c != 0x7f, *url->host);
  }
  if (url->port) {
    FUZZ_CHECK(!url->port->empty());
    for (char c : *url->port) FUZZ_CHECK(c >= '0' && c <= '9', *url->port);
  }
}

void check_pool(std::string_view text) {
  auto pool = config_migration::parse_pool_url(text);
  // A pool needs a host; the serialization of a host-less URL is not meant to read again.
  if (!pool || !pool->parts.host) return;
  // libcurl decodes a percent-escaped host after it has normalised IPv4 shorthands, so "%33"
  // stays "3" while "3" reads as "0.0.0.3": escapes before the query are left out until the
  // URL layer settles how to read them (libcurl also finds hosts after extra slashes).
  if (text.substr(0, text.find_first_of("?#")).find('%') != std::string_view::npos) return;
  auto again = config_migration::parse_pool_url(pool->serialization);
  FUZZ_CHECK(again.has_value(), pool->serialization);
  FUZZ_CHECK(again->serialization == pool->serialization, pool->serialization);
  FUZZ_CHECK(again->host == pool->host && again->parts.port == pool->parts.port,
             pool->serialization);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  check_absolute(text);
  check_pool(text);
  if (auto checked = tep_nix::validate_source_url("feed_url", text); checked)
    FUZZ_CHECK(platform::url::parse_absolute(text).has_value() || text.starts_with("file:///"));
  return 0;
}
