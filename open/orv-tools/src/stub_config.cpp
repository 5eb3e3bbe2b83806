// Placeholder until the configuration body exists: says so and ends with status 1, so that the
// subcommand never pretends to have worked.
#include <cstdio>
#include <cstdlib>

#include "open/orv-tools/src/commands.hpp"

namespace orv_tools {

namespace {
[[noreturn]] void not_built_yet(const char* subcommand) {
  std::fprintf(stderr, "%s: not built yet\n", subcommand);
  std::fflush(stderr);
  std::exit(1);
}
}  // namespace

platform::Result<void> create_stock_conf(const std::filesystem::path&) {
  not_built_yet("create-stock-conf");
}

platform::Result<void> create_factory_conf(const std::filesystem::path&) {
  not_built_yet("create-factory-conf");
}

platform::Result<void> print_env(const std::filesystem::path&, const std::string&) {
  not_built_yet("print-env");
}

}  // namespace orv_tools
