// The resolution stage of `upgrade`: every index the run may install from (the registry's
// enabled servers, the `--index` references and the child indexes they federate, at most 256),
// merged into one candidate set, and the packages the run was asked to install chosen from it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/http/http.hpp"
#include "tep-nix/src/index/candidates.hpp"
#include "tep-nix/src/index/fetch.hpp"

namespace tep_nix {

// The total time of one request of an upgrade run, from connecting to the end of the body.
inline constexpr std::chrono::seconds kHttpTimeout{30};
inline constexpr std::string_view kFirmwareVersionPath = "/etc/orv_version";
inline constexpr std::string_view kNoUpgradeIndexMessage =
    "no upgrade index configured: add a server to servers.json or pass --index <url>";

// The client settings of an upgrade run.
platform::http::ClientOptions upgrade_client_options();

// The `upgrade` options the stage reads.
struct UpgradeSourceOptions {
  std::optional<std::filesystem::path> servers_config;
  std::optional<std::filesystem::path> default_servers_config;
  std::vector<std::string> index;
  bool only_indexes = false;
  std::optional<std::string> firmware;
  std::vector<std::string> install;
  std::optional<std::filesystem::path> install_from;

  // Fixed on the device; changed by tests only.
  std::filesystem::path firmware_version_path{kFirmwareVersionPath};
  platform::http::ClientOptions http = upgrade_client_options();
};

struct UpgradeResolution {
  CandidateSet candidates;
  std::vector<PackageRequest> requests;  // one per requested name, in the order of the names
};

// "ID=LOCATION" gives the id when ID is not empty and holds neither ':' nor '/'; every other
// argument gets "custom-<position among all --index arguments>" and is the location whole.
std::vector<IndexReference> index_references(const std::vector<std::string>& arguments);

// The firmware version file's text without white space at both ends (possibly empty), read as
// a `file://` index is (read_local_file) through kMaxFirmwareVersionBytes. An unreadable file,
// one that is no regular file or too large, or one that is not UTF-8, fails with "failed to
// read ORV version from <path>" over the cause.
inline constexpr std::uint64_t kMaxFirmwareVersionBytes = 4096;
platform::Result<std::string> read_firmware_version(const std::filesystem::path& path);

// Fails with the first error met; the innermost typed error is a ServersConfigError, the
// plain kNoUpgradeIndexMessage, the firmware-version read error, an IndexFetchError, a
// PendingInstallError or a SelectionError. Writes nothing and takes no lock.
platform::Result<UpgradeResolution> resolve_upgrade_sources(const UpgradeSourceOptions& options);

}  // namespace tep_nix
