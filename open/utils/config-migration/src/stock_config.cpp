#include "open/utils/config-migration/src/stock_config.hpp"

#include <sys/stat.h>

#include "open/utils/config-migration/src/document.hpp"
#include "open/utils/config-migration/src/ignored_keys.hpp"
#include "platform/core/error.hpp"
#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/write.hpp"
#include "platform/log/logger.hpp"

namespace config_migration {

namespace json = platform::json;

namespace {

constexpr const char* kNotSupported = "Not supported miner";
constexpr const char* kPasswordMask = "<hidden>";
// Far above any real stock configuration (60,000 pools fit); a larger file is not one, and
// reading it would cost memory the device does not have.
constexpr std::size_t kMaxStockConfigBytes = 16 * 1024 * 1024;

platform::ErrorPtr not_supported() {
  return platform::share(platform::MessageError(kNotSupported));
}

bool is_antminer(const std::filesystem::path& root) {
  auto text = platform::read_file(root / "usr/bin/compile_time");
  return text && platform::is_valid_utf8(*text) && text->find("Antminer") != std::string::npos;
}

std::optional<std::filesystem::path> choose_config_file(const std::filesystem::path& root) {
  for (const char* name : {"config/cgminer.conf", "config/cminer.json"}) {
    std::filesystem::path candidate = root / name;
    if (platform::stat_path(candidate)) return candidate;
  }
  return std::nullopt;
}

void log_rejected(const Pool& pool, std::string_view reason) {
  auto& log = platform::log::text_logger();
  if (!log.enabled(platform::log::Level::Info, kStockLogTarget)) return;
  log.info(kStockLogTarget, "Ignored invalid pool from antminer stock config. Error: " +
                                std::string(reason) + ".\n" + debug_string(pool));
}

}  // namespace

json::Status read_value(const json::Value& v, Pool& out) {
  return json::read_record(
      v, "Pool",
      {json::field_or_default("url", out.url), json::field_or_default("user", out.user),
       json::field_or_default("pass", out.pass)});
}

json::Status read_value(const json::Value& v, AntminerStockConfig& out) {
  return json::read_record(v, "AntminerStockConfig", {json::field_or_default("pools", out.pools)});
}

std::string debug_string(const Pool& pool) {
  return "Pool { url: " + platform::debug_str(pool.url) +
         ", user: " + platform::debug_str(pool.user) + ", pass: " + kPasswordMask + " }";
}

platform::Result<AntminerStockConfig> load_stock_config(const std::filesystem::path& root) {
  if (!is_antminer(root)) return platform::fail(not_supported());
  auto path = choose_config_file(root);
  if (!path) return platform::fail(not_supported());
  auto text = read_input_file(*path, kMaxStockConfigBytes);
  if (!text) return platform::fail(text.error());
  blank_ignored_values(*text);
  auto config = json::parse_as<AntminerStockConfig>(*text);
  if (!config) return platform::fail(json_read_error(*path, platform::share(config.error())));
  return std::move(*config);
}

std::optional<StockConfigPool> stock_pool_to_pool(const Pool& pool) {
  if (pool.url.empty()) {
    log_rejected(pool, "Empty url");
    return std::nullopt;
  }
  auto url = parse_pool_url(pool.url);
  if (!url) {
    log_rejected(pool, url.error());
    return std::nullopt;
  }
  if (pool.user.empty()) {
    log_rejected(pool, "Empty username");
    return std::nullopt;
  }
  StockConfigPool out{std::move(*url), pool.user, std::nullopt};
  if (!pool.pass.empty()) out.password = pool.pass;
  return out;
}

json::Value to_value(const StockConfigPool& pool) {
  return json::ObjectBuilder()
      .add("url", pool.url.serialization)
      .add("user", pool.user)
      .add("password", pool.password)
      .build();
}

json::Value to_value(const StockConfig& config) {
  return json::ObjectBuilder().add("pools", config.pools).build();
}

platform::Result<void> create_stock_config(const std::filesystem::path& output,
                                           const std::filesystem::path& root) {
  StockConfig document;
  if (auto stock = load_stock_config(root); !stock) {
    platform::log::text_logger().warn(kLogTarget, kStockUnavailable);
  } else {
    for (const Pool& pool : stock->pools)
      if (auto accepted = stock_pool_to_pool(pool)) document.pools.push_back(std::move(*accepted));
  }
  return write_document(output, to_value(document));
}

}  // namespace config_migration
