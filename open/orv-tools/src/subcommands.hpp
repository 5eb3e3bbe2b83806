// The subcommand bodies that `main` dispatches to. Each returns success (or the status the
// process ends with, where a body decides one) or one error value; `main` reports the error
// once and ends with status 1. Nothing below `main` ends the process, but a forked child.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "open/orv-tools/src/args.hpp"
#include "platform/core/error.hpp"

namespace orv_tools {

platform::Result<void> run_copy(const CommandCopy& cmd);

platform::Result<void> run_wfi(const std::string& pin);

platform::Result<void> run_and_watch(std::optional<int> oom_score_adj,
                                     const std::string& executable,
                                     const std::vector<std::string>& args);

platform::Result<void> run_netcat(const std::string& host, std::uint16_t port,
                                  bool shutdown_network_socket,
                                  std::optional<std::uint32_t> timeout);

// The invoking process's status is the intermediate process's; the daemon's is 0.
platform::Result<int> run_daemonize(const std::string& bin, const std::vector<std::string>& args);

platform::Result<void> create_stock_conf(const std::filesystem::path& stock_config_path);

platform::Result<void> create_factory_conf(const std::filesystem::path& factory_config_path);

// Scripts tell an absent variable by this status alone: no message.
inline constexpr int kAbsentVariableStatus = 1;

// 0, or kAbsentVariableStatus when the variable is absent.
platform::Result<int> print_env(const std::filesystem::path& factory_config_path,
                                 const std::string& name);

}  // namespace orv_tools
