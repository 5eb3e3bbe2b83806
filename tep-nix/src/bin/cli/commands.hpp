// The parsed command line of tep-nix-cli: the global progress format and one record per
// subcommand, with fields named after the options.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tep-nix/src/profile/selectors.hpp"

namespace tep_nix::cli {

using Path = std::filesystem::path;

// In declaration order; the first is the default.
enum class ProgressFormat { Human, InternalJson };
// Human is the default of ListPackages::format; list_packages renders Human as escaped name and
// version lines and Json as one pretty-printed object.
enum class ListFormat { Human, Json };

// The profile directory used when no other is given: the default of ProfileCommonArgs, Gc and
// Activate, and the value list_packages falls back to when ListPackages::profile_dir is empty.
inline constexpr const char* kDefaultProfileDir = "/nix/var/nix/gcroots/profiles/tep";

// Shared by add-packages, remove-packages, reset-profile and upgrade.
struct ProfileCommonArgs {
  // no_activate selects ActivationMode::no_activate() for the profile change; the hook settings
  // are handed to apply_profile_change as one pair.
  Path profile_dir{kDefaultProfileDir};
  std::string hooks_dir = "hooks";
  std::optional<Path> hooks_override_path;
  bool no_activate = false;
};

// Unlike ProfileCommonArgs, profile_dir starts as an empty path rather than kDefaultProfileDir, so
// the command uses whatever value the parser stored.
struct BuildProfile {
  Path index;
  std::vector<std::string> system_packages;
  Path profile_dir;
  std::string hooks_dir = "hooks";
  std::optional<Path> hooks_override_path;
  bool no_activate = false;
};

// The three lists are positionally paired; their lengths are checked by the command.
struct AddPackages {
  // add_packages pairs entry i of name, version and store_path into one request; for example, two
  // names with one store path is refused before any work.
  std::vector<std::string> name;
  std::vector<std::string> version;
  std::vector<std::string> store_path;
  // Resolved by resolve_generation_selector: Current yields no manifest, Latest the latest
  // generation or an empty manifest when none exists, Number that numbered generation.
  BaseSelector base;
  ProfileCommonArgs common;
};

struct RemovePackages {
  std::vector<std::string> names;
  BaseSelector base;
  ProfileCommonArgs common;
};

struct ResetProfile {
  Path index;
  std::vector<std::string> system_packages;
  ProfileCommonArgs common;
};

struct Upgrade {
  std::optional<Path> servers_config;  // the command applies the registry default
  std::vector<std::string> indexes;
  bool only_indexes = false;
  std::optional<Path> default_servers_config;
  BaseSelector base;
  std::optional<std::string> firmware;
  bool next_boot = false;
  std::vector<std::string> install;
  std::optional<Path> install_from;
  ProfileCommonArgs common;
};

struct Init {
  Path servers_config{"/etc/nix-upgrade/servers.json"};
  std::optional<Path> default_servers_config;
  Path data_partition{"/dev/mmcblk0p4"};
  Path data_dir{"/mnt/data"};
  std::optional<std::string> firmware;
  Path download_dir{"/mnt/data"};
  bool wipe = false;
  bool no_verify_signature = false;
  std::optional<Path> tarball;
  std::optional<Path> profile_path;
};

struct PrepareDataPartition {
  Path data_partition{"/dev/mmcblk0p4"};
  Path data_dir{"/mnt/data"};
};

struct IsInitialized {
  Path data_dir{"/mnt/data"};
  Path nix_dir{"/nix"};
};

struct Gc {
  std::optional<Path> gc_config;
  Path profile_dir{kDefaultProfileDir};
  // Passed unchanged to run_gc_command, with an empty optional when the option was not given.
  std::optional<std::uint32_t> keep_generations;
  std::optional<std::uint32_t> keep_days;
  std::vector<std::uint32_t> protected_generations;
};

struct Mount {
  Path source{"/mnt/data/nix"};
  Path target{"/nix"};
};

struct Activate {
  Path profile_dir{kDefaultProfileDir};
  std::optional<GenerationSelector> generation;  // none: the work targets `current`
  Path orv_version_file{"/etc/orv_version"};
};

struct ListPackages {
  std::optional<Path> profile_dir;  // none: the command's default profile
  ListFormat format = ListFormat::Human;
};

struct RegisterServer {
  Path servers_config{"/etc/nix-upgrade/servers.json"};
  Path nix_conf{"/etc/nix/nix.conf"};
  std::string id;
  std::optional<std::string> feed_url;  // exactly one of feed_url and index_url
  std::optional<std::string> index_url;
  std::optional<std::string> factory_base_url;
  std::string index_public_key;
  std::optional<std::string> cache_url;
  std::optional<std::string> cache_public_key;
  // Used when --priority is not given.
  std::uint32_t priority = 50;
  bool optional = false;
  bool exclusive = false;
};

struct ClearServers {
  Path servers_config{"/etc/nix-upgrade/servers.json"};
  std::optional<Path> default_servers_config;
};

struct SignInitTarball {
  Path secret_key;
  Path tarball;
};

using Commands = std::variant<BuildProfile, AddPackages, RemovePackages, ResetProfile, Upgrade,
                              Init, PrepareDataPartition, IsInitialized, Gc, Mount, Activate,
                              ListPackages, RegisterServer, ClearServers, SignInitTarball>;

// One parsed run: run_command sets JSON progress only when log_format is InternalJson, and runs
// exactly the one command held in the variant.
struct Cli {
  ProgressFormat log_format = ProgressFormat::Human;
  Commands command;
};

}  // namespace tep_nix::cli
