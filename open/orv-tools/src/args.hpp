// The parsed command line of orv-tools. Paths and raw values hold the argument's bytes
// unchanged (not necessarily UTF-8); text values have been checked to be valid UTF-8.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orv_tools {

struct CommandCopy {
  std::filesystem::path source;
  std::filesystem::path dest;
  std::optional<std::filesystem::path> backup_dir;
  std::string rootfs_name = "rootfs";
  std::string remove_list_name = "remove.list";
};

struct CommandWfi {
  std::string pin;
};

struct CommandRunAndWatch {
  std::optional<int> oom_score_adj;  // in [-1000, 1000]
  std::string executable;
  std::vector<std::string> args;
};

struct CommandNetcat {
  std::string host;
  std::uint16_t port = 0;
  bool shutdown_network_socket = false;
  std::optional<std::uint32_t> timeout;  // seconds
};

struct CommandDaemonize {
  std::string bin;
  std::vector<std::string> args;
};

struct CommandCreateStockConf {
  std::filesystem::path stock_config_path;
};

struct CommandCreateFactoryConf {
  std::filesystem::path factory_config_path;
};

struct CommandPrintEnv {
  std::filesystem::path factory_config_path;
  std::string name;
};

// In the order of the subcommands in the help.
using ToolCommand =
    std::variant<CommandCopy, CommandWfi, CommandRunAndWatch, CommandNetcat, CommandDaemonize,
                 CommandCreateStockConf, CommandCreateFactoryConf, CommandPrintEnv>;

struct Args {
  bool log_to_file = false;
  bool verbose = false;
  bool quiet = false;
  ToolCommand command;
};

}  // namespace orv_tools
