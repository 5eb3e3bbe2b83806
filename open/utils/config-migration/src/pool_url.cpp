#include "open/utils/config-migration/src/pool_url.hpp"

namespace config_migration {

std::expected<PoolUrl, std::string> parse_pool_url(std::string_view stock_url) {
  PoolUrl out;
  out.explicit_scheme = stock_url.find("://") != std::string_view::npos;
  auto parsed = platform::url::parse_absolute(
      out.explicit_scheme ? std::string(stock_url)
                          : std::string(kDefaultPoolScheme) + std::string(stock_url));
  if (!parsed) return std::unexpected(parsed.error());
  out.parts = std::move(*parsed);
  out.host = out.parts.host.value_or("");
  out.serialization = out.parts.href();
  return out;
}

}  // namespace config_migration
