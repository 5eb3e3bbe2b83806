#include "open/utils/config-migration/src/lib.hpp"

#include "open/utils/config-migration/src/document.hpp"
#include "open/utils/config-migration/src/ignored_keys.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/write.hpp"
#include "platform/log/logger.hpp"

namespace config_migration {

namespace json = platform::json;

namespace {

// The host variable keeps the scheme only when the stock text named one, so that a script
// can tell "pool:3333" from "stratum+tcp://pool:3333".
std::string host_variable(const PoolUrl& url) {
  if (!url.explicit_scheme) return url.host;
  return url.parts.scheme + "://" + url.host;
}

}  // namespace

json::Status read_value(const json::Value& v, OrvFactoryConfig& out) {
  return json::read_record(v, "OrvFactoryConfig",
                           {json::field("version", out.version), json::field("env", out.env)});
}

json::Value to_value(const OrvFactoryConfig& config) {
  return json::ObjectBuilder().add("version", config.version).add("env", config.env).build();
}

std::map<std::string, std::string> factory_env(const AntminerStockConfig* stock) {
  std::map<std::string, std::string> env{{"miner_psu_power_limit", "default"}};
  if (stock == nullptr) return env;
  unsigned n = 0;
  for (const Pool& pool : stock->pools) {
    if (pool.url.empty()) continue;
    auto url = parse_pool_url(pool.url);
    // An empty host ("stratum+tcp:///p") names no machine to mine on.
    if (!url || url->host.empty()) continue;
    const std::string suffix = std::to_string(++n);
    env["miner_pool_host_" + suffix] = host_variable(*url);
    env["miner_pool_port_" + suffix] = url->parts.port ? std::to_string(*url->parts.port) : "";
    env["miner_pool_user_" + suffix] = pool.user;
    env["miner_pool_pass_" + suffix] = pool.pass;
  }
  env["miner_pool_count"] = std::to_string(n);
  return env;
}

platform::Result<void> create_factory_config(const std::filesystem::path& output,
                                             const std::filesystem::path& root) {
  auto stock = load_stock_config(root);
  if (!stock) platform::log::text_logger().warn(kLogTarget, kStockUnavailable);
  OrvFactoryConfig config{kFactoryConfigVersion, factory_env(stock ? &*stock : nullptr)};
  return write_document(output, to_value(config));
}

platform::Result<OrvFactoryConfig> read_factory_config(const std::filesystem::path& path) {
  auto text = read_input_file(path);
  if (!text) return platform::fail(text.error());
  blank_ignored_factory_values(*text);
  auto config = json::parse_as<OrvFactoryConfig>(*text);
  if (!config) return platform::fail(json_read_error(path, platform::share(config.error())));
  return std::move(*config);
}

}  // namespace config_migration
