// The vendor's stock miner configuration and what is made from it: the stock configuration
// document (its usable pools) and the factory variables. The document written from the pools
// reads back with the same pools, and the factory variables count the pools that have a host.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "open/utils/config-migration/src/lib.hpp"
#include "open/utils/config-migration/src/stock_config.hpp"
#include "platform/json/json.hpp"

namespace {

namespace cm = config_migration;
namespace json = platform::json;

void check_stock_document(const cm::AntminerStockConfig& stock) {
  // The document as the command writes it, piece by piece.
  std::string written;
  json::PieceWriter w([&written](std::string_view piece) { written += piece; });
  w.begin_object();
  w.key("pools");
  w.begin_array();
  std::vector<cm::StockConfigPool> accepted_pools;
  for (const cm::Pool& pool : stock.pools) {
    auto accepted = cm::stock_pool_to_pool(pool);
    if (!accepted) continue;
    FUZZ_CHECK(!accepted->url.serialization().empty() && !accepted->user.empty());
    FUZZ_CHECK(accepted->password.has_value() == !pool.pass.empty());
    cm::write_stock_pool(w, accepted->url, pool);
    accepted_pools.push_back(std::move(*accepted));
  }
  w.end_array();
  w.end_object();
  auto again = json::parse(written);
  FUZZ_CHECK(again.has_value(), written);
  const json::Value* pools = again->find("pools");
  FUZZ_CHECK(pools != nullptr && pools->is_array(), written);
  FUZZ_CHECK(pools->as_array().size() == accepted_pools.size(), written);
  for (std::size_t i = 0; i < accepted_pools.size(); ++i) {
    const json::Value& read = pools->as_array()[i];
    const json::Value* url = read.find("url");
    FUZZ_CHECK(url != nullptr && url->is_string() &&
                   url->as_string() == accepted_pools[i].url.serialization(),
               written);
    const json::Value* user = read.find("user");
    FUZZ_CHECK(user != nullptr && user->is_string() && user->as_string() == accepted_pools[i].user,
               written);
  }
}

void check_factory_env(const cm::AntminerStockConfig& stock) {
  std::size_t with_host = 0;
  for (const cm::Pool& pool : stock.pools) {
    if (pool.url.empty()) continue;
    auto url = cm::parse_pool_url(pool.url);
    if (url && !url->host().empty()) ++with_host;
  }
  auto env = cm::factory_env(&stock);
  // Four variables per pool with a host, however the stock texts look, plus the count.
  FUZZ_CHECK(env.contains("miner_psu_power_limit"));
  FUZZ_CHECK(env["miner_pool_count"] == std::to_string(with_host));
  FUZZ_CHECK(env.size() == 2 + 4 * with_host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto stock = json::parse_as<cm::AntminerStockConfig>(fuzz::as_text(data, size));
  if (!stock) return 0;
  check_stock_document(*stock);
  check_factory_env(*stock);
  return 0;
}
