// Pool addresses of the stock miner configuration, read with the shared URL layer.
//
// Stock configurations often give a pool as "host:port" without a scheme; such a text is read
// as a stratum URL. The serialization follows the browser-style URL standard where the URL
// layer's reading differs from it in ways a pool address shows: the host of a special scheme
// is lower case, the default ports of "ws" and "wss" are dropped as those of the other special
// schemes are, and a non-special URL written without a path keeps an empty path
// ("stratum+tcp://pool:3333", not "stratum+tcp://pool:3333/").
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/url/url.hpp"

namespace config_migration {

inline constexpr std::string_view kDefaultPoolScheme = "stratum+tcp://";

struct PoolUrl {
  platform::url::Url parts;
  // The stock text named its scheme (it holds "://").
  bool explicit_scheme = false;
  // The host as the serialization shows it; empty when the URL has no host.
  std::string host;
  std::string serialization;
};

// Fails with the URL layer's description of the failure.
std::expected<PoolUrl, std::string> parse_pool_url(std::string_view stock_url);

}  // namespace config_migration
