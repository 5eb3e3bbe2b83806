// The manifest that every profile generation carries: which packages it holds and how each
// got there, with its JSON reader and writer.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/error.hpp"
#include "platform/json/record.hpp"
#include "platform/json/value.hpp"

namespace tep_nix {

// How a change of a package takes effect. Every text other than "reboot" is Unknown, and
// that text is not kept.
enum class ApplyStrategy { Reboot, Unknown };

// Who asked for a package: System packages are required by the firmware.
enum class InstalledBy { System, User };

struct ManifestPackage {
  std::string version;
  std::string store_path;
  std::optional<std::string> category;
  std::optional<std::string> description;
  std::optional<ApplyStrategy> upgrade_strategy;
  std::optional<ApplyStrategy> install_strategy;
  InstalledBy installed_by = InstalledBy::User;
  std::string installed_from;
  std::optional<std::string> pinned;

  friend bool operator==(const ManifestPackage&, const ManifestPackage&) = default;
};

struct Manifest {
  // By name, in byte order of the names.
  std::map<std::string, ManifestPackage> packages;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

std::expected<Manifest, platform::json::JsonError> parse_manifest(std::string_view text);

// Two-space pretty JSON, all nine keys of every package, no final newline.
std::string render_manifest(const Manifest& manifest);

// Sorted by name (stable); of entries with the same name the last one wins.
Manifest manifest_from_entries(std::vector<std::pair<std::string, ManifestPackage>> entries);

// "reboot"/"unknown", "system"/"user".
std::string_view to_text(ApplyStrategy s);
std::string_view to_text(InstalledBy b);

// The JSON forms, for documents that embed these records.
platform::json::Status read_value(const platform::json::Value& v, ApplyStrategy& out);
platform::json::Status read_value(const platform::json::Value& v, InstalledBy& out);
platform::json::Status read_value(const platform::json::Value& v, ManifestPackage& out);
platform::json::Status read_value(const platform::json::Value& v, Manifest& out);
platform::json::Value to_value(ApplyStrategy s);
platform::json::Value to_value(InstalledBy b);
platform::json::Value to_value(const ManifestPackage& p);
platform::json::Value to_value(const Manifest& m);

}  // namespace tep_nix
