// Driver of the fetch concurrency benchmark (bench/fetch_concurrency.py): runs the upgrade's
// resolution stage over a registry, or fetches the same servers one after another, and
// prints the wall time in milliseconds.
//
//   fetch_bench stage <servers.json>
//   fetch_bench sequential <servers.json>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "tep-nix/src/index/fetch.hpp"
#include "tep-nix/src/index/upgrade_sources.hpp"

namespace {

int stage(const char* registry) {
  tep_nix::UpgradeSourceOptions options;
  options.servers_config = registry;
  options.firmware = "bench";
  auto r = tep_nix::resolve_upgrade_sources(options);
  if (!r) {
    std::fprintf(stderr, "%s\n", platform::render_colon_chain(*r.error()).c_str());
    return 1;
  }
  return 0;
}

int sequential(const char* registry) {
  auto config = tep_nix::load_servers_config_required(
      registry, tep_nix::default_servers_config_path(registry, std::nullopt));
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().message().c_str());
    return 1;
  }
  auto client = platform::http::Client::build(tep_nix::upgrade_client_options());
  if (!client) return 1;
  for (const auto& server : config->servers) {
    auto r = tep_nix::fetch_server_index(server, std::string("bench"), *client);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fetch_bench stage|sequential <servers.json>\n");
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  int rc = std::strcmp(argv[1], "stage") == 0 ? stage(argv[2]) : sequential(argv[2]);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  std::printf("%lld\n", static_cast<long long>(ms));
  return rc;
}
