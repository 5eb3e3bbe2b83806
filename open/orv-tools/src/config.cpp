// The configuration subcommands over the config_migration library.
#include <malloc.h>
#include <unistd.h>

#include "open/orv-tools/src/subcommands.hpp"
#include "open/utils/config-migration/src/lib.hpp"
#include "open/utils/config-migration/src/stock_config.hpp"
#include "platform/fs/fs.hpp"

namespace orv_tools {

namespace {

// The stock file is read more than once (to check it, to name its rejected pools, to write the
// document), and a long value makes the reader's blocks about as large as the file. By default
// the allocator raises its threshold for mapping a block of its own to the largest block freed,
// so the blocks of a second reading stay in the heap after it, beside those of the next one.
// With the threshold fixed, every large block is mapped alone and given back when freed.
void give_back_large_blocks() { (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

}  // namespace

platform::Result<void> create_stock_conf(const std::filesystem::path& stock_config_path) {
  give_back_large_blocks();
  return config_migration::create_stock_config(stock_config_path);
}

platform::Result<void> create_factory_conf(const std::filesystem::path& factory_config_path) {
  give_back_large_blocks();
  return config_migration::create_factory_config(factory_config_path);
}

platform::Result<int> print_env(const std::filesystem::path& factory_config_path,
                                const std::string& name) {
  auto config = config_migration::read_factory_config(factory_config_path);
  if (!config) return platform::fail(config.error());
  auto found = config->env.find(name);
  if (found == config->env.end()) return kAbsentVariableStatus;
  if (auto w = platform::write_all(STDOUT_FILENO, found->second + "\n"); !w) {
    return platform::fail(
        platform::context("Can't write to standard output", platform::share(w.error())));
  }
  return 0;
}

}  // namespace orv_tools
