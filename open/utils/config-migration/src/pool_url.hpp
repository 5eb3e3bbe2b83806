// Pool addresses of the stock miner configuration, read with the shared URL layer.
//
// Stock configurations often give a pool as "host:port" without a scheme; such a text is read
// as a stratum URL.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/url/url.hpp"

namespace config_migration {

inline constexpr std::string_view kDefaultPoolScheme = "stratum+tcp";

struct PoolUrl {
  platform::url::Url parts;
  // The stock text named its scheme (it holds "://").
  bool explicit_scheme = false;
  // The serialized host; empty when the URL has none or an empty one ("stratum+tcp:///p").
  std::string_view host() const { return parts.host ? std::string_view(*parts.host) : ""; }
  // Made when asked for: the host may be most of a long stock text.
  std::string serialization() const { return parts.href(); }
};

// Fails with the URL layer's description of the failure.
std::expected<PoolUrl, std::string> parse_pool_url(std::string_view stock_url);

}  // namespace config_migration
