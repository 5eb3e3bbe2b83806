// The stock Antminer configuration left under /config by the vendor firmware, and the stock
// configuration document that `create-stock-conf` writes from its valid pools.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "open/utils/config-migration/src/pool_url.hpp"
#include "platform/core/error.hpp"
#include "platform/json/record.hpp"
#include "platform/json/value.hpp"
#include "platform/json/write.hpp"

namespace config_migration {

inline constexpr const char* kLogTarget = "config_migration";
inline constexpr const char* kStockLogTarget = "config_migration::stock_config";
inline constexpr const char* kStockUnavailable = "antminer stock config is not available";

// One pool as the stock configuration gives it; a missing key is empty text.
struct Pool {
  std::string url;
  std::string user;
  std::string pass;
  friend bool operator==(const Pool&, const Pool&) = default;
};

struct AntminerStockConfig {
  std::vector<Pool> pools;
};

platform::json::Status read_value(const platform::json::Value& v, Pool& out);
platform::json::Status read_value(const platform::json::Value& v, AntminerStockConfig& out);

// "Pool { url: \"...\", user: \"...\", pass: <hidden> }": the password never reaches a log.
std::string debug_string(const Pool& pool);

// A url that the stock text held escaped, decoded where its text stood: the pool's item is read
// up to `at`, and the `size` bytes from there are the url.
struct HeldUrl {
  std::uint32_t pool = 0;  // the pool that ends at bounds[pool]
  std::uint32_t at = 0;
  std::uint32_t size = 0;
};

// A stock configuration that was read and found valid. Its pools are decoded again on each
// visit, one at a time, so that a pool-heavy file costs its text and where each pool stands in
// it, never a tree of it.
class StockPools {
 public:
  // A pool, and its url where it stands: in the stock text when the text holds it as it reads,
  // or decoded where the text held it escaped (the pool's url is then empty); otherwise the
  // pool's url.
  using Visit = std::function<void(Pool&, std::string_view url)>;

  // `bounds`: where the pools list opens in `text`, then where each pool ends; `held`: the urls
  // decoded in the text, in the order of their pools.
  StockPools(std::string text, std::vector<std::uint32_t> bounds, std::vector<HeldUrl> held)
      : text_(std::move(text)), bounds_(std::move(bounds)), held_(std::move(held)) {}
  // Calls `visit` with each pool, in order; the pool is the visit's to change or empty.
  void for_each(const Visit& visit) const;

 private:
  std::string text_;  // ignored values blanked, escaped urls decoded in place
  std::vector<std::uint32_t> bounds_;
  std::vector<HeldUrl> held_;
};

// Reads the stock configuration of an Antminer. The fixed paths ("/usr/bin/compile_time",
// "/config/cgminer.conf", "/config/cminer.json") are taken under `root`, which only tests
// change.
platform::Result<StockPools> read_stock_pools(const std::filesystem::path& root = "/");

// The same with every pool in memory, for small configurations.
platform::Result<AntminerStockConfig> load_stock_config(const std::filesystem::path& root = "/");

struct StockConfigPool {
  PoolUrl url;
  std::string user;
  std::optional<std::string> password;
};

struct StockConfig {
  std::vector<StockConfigPool> pools;
};

// An accepted pool as one element of the stock document's "pools", written from where its texts
// stand: `url` is the pool's checked address, "password" is null for an empty pass.
void write_stock_pool(platform::json::PieceWriter& w, const PoolUrl& url, const Pool& pool);

// The pool when it is usable; otherwise the reason it is not.
std::expected<StockConfigPool, std::string> check_stock_pool(const Pool& pool);

// The pool when it is usable; otherwise nothing, after an INFO record that names the reason.
std::optional<StockConfigPool> stock_pool_to_pool(const Pool& pool);

// The body of `create-stock-conf`. Only the output file can make it fail; without a readable
// stock configuration the document has no pools.
platform::Result<void> create_stock_config(const std::filesystem::path& output,
                                           const std::filesystem::path& root = "/");

}  // namespace config_migration
