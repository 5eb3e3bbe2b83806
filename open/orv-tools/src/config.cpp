// The configuration subcommands over the config_migration library.
#include <unistd.h>

#include "open/orv-tools/src/subcommands.hpp"
#include "open/utils/config-migration/src/lib.hpp"
#include "open/utils/config-migration/src/stock_config.hpp"
#include "platform/fs/fs.hpp"

namespace orv_tools {

platform::Result<void> create_stock_conf(const std::filesystem::path& stock_config_path) {
  return config_migration::create_stock_config(stock_config_path);
}

platform::Result<void> create_factory_conf(const std::filesystem::path& factory_config_path) {
  return config_migration::create_factory_config(factory_config_path);
}

platform::Result<int> print_env(const std::filesystem::path& factory_config_path,
                                const std::string& name) {
  auto config = config_migration::read_factory_config(factory_config_path);
  if (!config) return platform::fail(config.error());
  auto found = config->env.find(name);
  if (found == config->env.end()) return kAbsentVariableStatus;
  if (auto w = platform::write_all(STDOUT_FILENO, found->second + "\n"); !w) {
    return platform::fail(platform::context("Can't write to standard output",
                                            std::make_shared<const platform::OsError>(w.error())));
  }
  return 0;
}

}  // namespace orv_tools
