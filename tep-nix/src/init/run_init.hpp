// Store initialisation: the work of the `init` command. Makes sure the data partition is
// mounted, leaves a complete store alone unless asked to replace it, and otherwise installs the
// store of a factory tarball: a local one, or the one that the factory server's package feed
// names for the firmware version, downloaded and checked against its Ed25519 signature.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/core/error.hpp"
#include "tep-nix/src/init/init_error.hpp"
#include "tep-nix/src/progress/progress.hpp"

namespace tep_nix {

struct InitOptions {
  std::filesystem::path servers_config;
  std::optional<std::filesystem::path> default_servers_config;
  std::filesystem::path data_partition;
  std::filesystem::path data_dir;
  std::optional<std::string> firmware;  // none: the content of /etc/orv_version
  std::filesystem::path download_dir;
  bool wipe = false;
  bool no_verify_signature = false;
  // A local tarball, installed without a signature check; `profile_path` comes with it.
  std::optional<std::filesystem::path> tarball;
  std::optional<std::string> profile_path;
};

// Without `wipe`, success when `/nix` is not a mount point, without looking at any mount table.
// With it: StoreMounted, or MountCheckFailed when /proc/mounts cannot be read.
std::expected<void, InitError> guard_wipe_not_mounted(bool wipe);

// The profile path of the installed store; none when a complete store was there already and
// nothing was done. The tarball's download is reported to `sink` (may be null).
platform::Result<std::optional<std::string>> run_init(const InitOptions& options,
                                                      TransferProgressSink* sink);

}  // namespace tep_nix
