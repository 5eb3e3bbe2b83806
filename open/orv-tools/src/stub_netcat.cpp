// Placeholder until the netcat body exists: says so and ends with status 1, so that the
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

platform::Result<void> run_netcat(const std::string&, std::uint16_t, bool,
                                  std::optional<std::uint32_t>) {
  not_built_yet("netcat");
}

}  // namespace orv_tools
