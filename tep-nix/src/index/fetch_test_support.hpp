// Index documents, a log capture and a client for the tests of fetching and of the upgrade's
// resolution stage.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/log/logger.hpp"
#include "tests/support/log_capture.hpp"

namespace tep_nix::fetch_testing {

struct Pkg {
  std::string name;
  std::string version;
  std::string store_path;
};

inline std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ",\"" : "\"") + items[i] + "\"";
  return out + "]";
}

// A version-1 index document.
inline std::string index_json(const std::vector<Pkg>& packages,
                              const std::vector<std::string>& children = {},
                              const std::string& commit = "", unsigned version = 1) {
  std::string out = "{\"version\":" + std::to_string(version) + ",\"provenance\":" +
                    (commit.empty() ? std::string("null") : "{\"commit\":\"" + commit + "\"}") +
                    ",\"indexes\":" + quoted_list(children) +
                    ",\"caches\":[{\"name\":\"c\",\"cache_url\":\"https://c\",\"cache_key\":\"k\"}]"
                    ",\"packages\":[";
  for (std::size_t i = 0; i < packages.size(); ++i) {
    const Pkg& p = packages[i];
    out += std::string(i ? "," : "") + "{\"name\":\"" + p.name + "\",\"version\":\"" + p.version +
           "\",\"store_path\":\"" + p.store_path + "\",\"cache\":\"c\"}";
  }
  return out + "]}";
}

// A feed with one entry per (firmware, index_url); an empty index_url leaves the key out.
inline std::string feed_json(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = "{\"version\":1,\"entries\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out += std::string(i ? "," : "") + "{\"orv_version\":\"" + entries[i].first +
           "\",\"download_url\":\"https://d/t.tar.gz\",\"profile_path\":\"/p\"";
    if (!entries[i].second.empty()) out += ",\"index_url\":\"" + entries[i].second + "\"";
    out += "}";
  }
  return out + "]}";
}

// The events of the index modules logged since the last call, as "LEVEL message k=v ...".
// The first call starts the capture.
inline std::vector<std::string> take_events() {
  std::vector<std::string> out;
  for (const auto& r : test_support::text_log_capture().take()) {
    if (r.target != "tep_nix::index") continue;
    std::string line = std::string(platform::log::level_name(r.level)) + " " + r.message;
    for (const auto& [name, value] : r.fields) line += " " + name + "=" + value;
    out.push_back(std::move(line));
  }
  return out;
}

// The tests' servers are reached directly, whatever the environment says.
inline void clear_proxy_environment() {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                        "ALL_PROXY", "no_proxy", "NO_PROXY"})
    ::unsetenv(v);
}

inline platform::http::Client test_client() {
  clear_proxy_environment();
  platform::http::ClientOptions options;
  options.total_timeout = std::chrono::seconds(20);
  return std::move(*platform::http::Client::build(options));
}

}  // namespace tep_nix::fetch_testing
