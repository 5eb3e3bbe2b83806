// The server registry: one factory server and any number of package servers, kept in a JSON
// file with a read-only ".default" file beside it that stands in while the file is missing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/record.hpp"
#include "platform/json/value.hpp"
#include "tep-nix/src/fs_sync/edit_lock.hpp"
#include "tep-nix/src/fs_sync/registry_write_error.hpp"
#include "tep-nix/src/servers_config/servers_config_error.hpp"

namespace tep_nix {

inline constexpr std::string_view kDefaultServersConfigPath = "/etc/nix-upgrade/servers.json";

struct FactoryServerEntry {
  std::string id;
  std::string base_url;  // not checked by the reader
  std::string known_public_key;
  std::uint32_t priority = 0;
  bool enabled = false;
  bool operator==(const FactoryServerEntry&) const = default;
};

// Where a server's packages are described: its package feed or its package index. The URL is
// the text exactly as it stood in the file.
struct ServerSource {
  enum class Kind { Feed, Index };
  Kind kind = Kind::Index;
  std::string url;
  bool operator==(const ServerSource&) const = default;
};

struct ServerEntry {
  ServerSource source;
  std::string id;
  std::string known_public_key;
  std::uint32_t priority = 0;
  bool enabled = false;
  bool required = true;
  bool operator==(const ServerEntry&) const = default;
};

struct ServersConfig {
  FactoryServerEntry factory;
  std::vector<ServerEntry> servers;
  bool bootstrapped_factory = false;
  bool operator==(const ServersConfig&) const = default;
};

// Readers for the record layer; a server entry is checked as it is read (exactly one of
// feed_url and index_url, and the URL check below).
platform::json::Status read_value(const platform::json::Value& v, FactoryServerEntry& out);
platform::json::Status read_value(const platform::json::Value& v, ServerEntry& out);
platform::json::Status read_value(const platform::json::Value& v, ServersConfig& out);

std::expected<ServersConfig, platform::json::JsonError> parse_servers_config(std::string_view text);

// The document: two-space pretty print, the unused URL key left out, `required` always,
// `bootstrapped_factory` only when set, no final newline.
std::string serialize_servers_config(const ServersConfig& config);

// `name` is the JSON key or the option that holds `text`. Accepts http(s) URLs with a host and
// file URLs that begin with "file:///", hold no '%', '?' or '#', and whose path as the URL
// Standard reads it names the file that the bytes after "file://" name; otherwise the message.
std::expected<void, std::string> validate_source_url(std::string_view name, std::string_view text);

// The explicit path when given, else `runtime` with ".default" appended to its last component.
std::filesystem::path default_servers_config_path(
    const std::filesystem::path& runtime,
    const std::optional<std::filesystem::path>& explicit_default);

// The runtime file; else the checked default file; none when neither exists. A runtime file
// that does not parse is renamed aside to "<runtime>.bcp" (or ".bcp.N") and never deleted.
std::expected<std::optional<ServersConfig>, ServersConfigError> load_servers_config(
    const std::filesystem::path& runtime, const std::filesystem::path& default_path);

// As load_servers_config, with "neither file exists" as NoConfig.
std::expected<ServersConfig, ServersConfigError> load_servers_config_required(
    const std::filesystem::path& runtime, const std::filesystem::path& default_path);

// The registry edit lock (EditLock on "<runtime>.lock"). Hold it around load, change and write
// so that concurrent edits are applied one after the other; keep() it when the edit succeeded.
std::expected<EditLock, RegistryWriteError> lock_servers_config(
    const std::filesystem::path& runtime);

}  // namespace tep_nix
