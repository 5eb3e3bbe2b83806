/*
 * Builds and reads the factory configuration. FactoryEnv turns stock pools into numbered variables
 * and hands each one to an Emit callback. factory_env() collects them into a map, while
 * create_factory_config() streams them into the document's JSON writer as the pools are read.
 * read_factory_config() reads the file, blanks the ignored values and parses the record.
 */
#include "open/utils/config-migration/src/lib.hpp"

#include "open/utils/config-migration/src/document.hpp"
#include "open/utils/config-migration/src/ignored_keys.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/write.hpp"
#include "platform/log/logger.hpp"

namespace config_migration {

namespace json = platform::json;

namespace {}  // namespace

json::Status read_value(const json::Value& v, OrvFactoryConfig& out) {
  // The tests show both forms are accepted: an object, or an array holding version and env by
  // position.
  return json::read_record(v, "OrvFactoryConfig",
                           {json::field("version", out.version), json::field("env", out.env)});
}

json::Value to_value(const OrvFactoryConfig& config) {
  return json::ObjectBuilder().add("version", config.version).add("env", config.env).build();
}

FactoryEnv::FactoryEnv(Emit emit) : emit_(std::move(emit)) {
  // Emitted first and unconditionally, so every environment holds it, even one without a stock
  // configuration.
  emit_("miner_psu_power_limit", {"default"});
}

void FactoryEnv::add_pool(std::string_view stock_url, const Pool& pool) {
  // Skipped pools return before count_ grows, so usable pools are numbered 1, 2, 3 and so on
  // without gaps.
  if (stock_url.empty()) return;
  auto url = parse_pool_url(stock_url);
  // An empty host ("stratum+tcp:///p") names no machine to mine on.
  if (!url || url->host().empty()) return;
  const std::string suffix = std::to_string(++count_);
  // The host variable keeps the scheme only when the stock text named one, so that a script
  // can tell "pool:3333" from "stratum+tcp://pool:3333".
  if (url->explicit_scheme) {
    emit_("miner_pool_host_" + suffix, {url->parts.scheme, "://", url->host()});
  } else {
    emit_("miner_pool_host_" + suffix, {url->host()});
  }
  // The value is empty when the parsed url carries no port.
  emit_("miner_pool_port_" + suffix, {url->parts.port ? std::to_string(*url->parts.port) : ""});
  emit_("miner_pool_user_" + suffix, {pool.user});
  emit_("miner_pool_pass_" + suffix, {pool.pass});
}

// Emits the number of usable pools added, not the number of pools given.
void FactoryEnv::finish() { emit_("miner_pool_count", {std::to_string(count_)}); }

std::map<std::string, std::string> factory_env(const AntminerStockConfig* stock) {
  std::map<std::string, std::string> env;
  FactoryEnv variables([&env](std::string_view key, std::initializer_list<std::string_view> value) {
    // The value is cleared before joining, so a repeated key keeps its last value.
    std::string& joined = env[std::string(key)];
    joined.clear();
    for (std::string_view piece : value) joined += piece;
  });
  // Without a stock configuration finish() is never called, so there is no pool count.
  if (stock == nullptr) return env;
  for (const Pool& pool : stock->pools) variables.add_pool(pool.url, pool);
  variables.finish();
  return env;
}

platform::Result<void> create_factory_config(const std::filesystem::path& output,
                                             const std::filesystem::path& root) {
  auto stock = read_stock_pools(root);
  // A missing stock configuration is only a warning: the document is still written, with the power
  // limit alone.
  if (!stock) platform::log::text_logger().warn(kLogTarget, kStockUnavailable);
  // The variables go to the file one by one, as the pools are read; each key is made once, so
  // no map is needed to keep the last of repeated ones.
  return write_document(output, [&stock](json::PieceWriter& w) {
    w.begin_object();
    w.key("version");
    w.string(kFactoryConfigVersion);
    w.key("env");
    w.begin_object();
    FactoryEnv variables([&w](std::string_view key, std::initializer_list<std::string_view> value) {
      w.key(key);
      w.begin_string();
      for (std::string_view piece : value) w.string_piece(piece);
      w.end_string();
    });
    if (stock) {
      stock->for_each(
          [&variables](Pool& pool, std::string_view url) { variables.add_pool(url, pool); });
      variables.finish();
    }
    w.end_object();
    w.end_object();
  });
}

platform::Result<OrvFactoryConfig> read_factory_config(const std::filesystem::path& path) {
  // Open errors pass through with their own message; only the parse step adds the read-json
  // context.
  auto text = read_input_file(path);
  if (!text) return platform::fail(text.error());
  // Blanking keeps every line break and the text's length, so positions in parse errors are those
  // of the file.
  blank_ignored_factory_values(*text);
  auto config = json::parse_as<OrvFactoryConfig>(*text);
  if (!config) return platform::fail(json_read_error(path, platform::share(config.error())));
  return std::move(*config);
}

}  // namespace config_migration
