// The factory configuration: a format version and a flat map of text variables that the
// firmware's scripts read one at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "open/utils/config-migration/src/stock_config.hpp"
#include "platform/core/error.hpp"
#include "platform/json/record.hpp"
#include "platform/json/value.hpp"

namespace config_migration {

inline constexpr const char* kFactoryConfigVersion = "1.0";

struct OrvFactoryConfig {
  std::string version;
  std::map<std::string, std::string> env;
};

platform::json::Status read_value(const platform::json::Value& v, OrvFactoryConfig& out);
platform::json::Value to_value(const OrvFactoryConfig& config);

// The variables made from the stock configuration, handed out one at a time: the power limit
// when made, the four variables of each usable pool as it is added, the pool count at the end.
class FactoryEnv {
 public:
  // A value comes in pieces to be joined: a host variable is the url's host where it stands.
  using Emit =
      std::function<void(std::string_view key, std::initializer_list<std::string_view> value)>;
  explicit FactoryEnv(Emit emit);
  // `url`: the pool's url where it stands (see StockPools).
  void add_pool(std::string_view url, const Pool& pool);
  void finish();

 private:
  Emit emit_;
  unsigned count_ = 0;
};

// The variables made from the stock configuration, or from its absence (no pool variables and
// no pool count).
std::map<std::string, std::string> factory_env(const AntminerStockConfig* stock);

// The body of `create-factory-conf`; the stock configuration is looked for under `root`, which
// only tests change. Only the output file can make it fail.
platform::Result<void> create_factory_config(const std::filesystem::path& output,
                                             const std::filesystem::path& root = "/");

// Reads a factory configuration document: "Can't open file {}" or "Can't read json from file
// {}" with the cause.
platform::Result<OrvFactoryConfig> read_factory_config(const std::filesystem::path& path);

}  // namespace config_migration
