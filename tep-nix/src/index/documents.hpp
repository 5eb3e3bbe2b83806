// The two documents a package server publishes: the package index (packages, binary caches,
// child indexes) and the package feed (one factory tarball and upgrade index per firmware
// version), with their readers and the checks that follow reading a feed. Only read, never
// written.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/json/error.hpp"
#include "platform/json/record.hpp"
#include "platform/json/record_stream.hpp"
#include "platform/json/value.hpp"
#include "tep-nix/src/index/package_entries.hpp"
#include "tep-nix/src/manifest/manifest.hpp"

namespace tep_nix {

struct Provenance {
  std::string commit;
  friend bool operator==(const Provenance&, const Provenance&) = default;
};

struct CacheEntry {
  std::string name;
  std::string cache_url;
  std::string cache_key;
  friend bool operator==(const CacheEntry&, const CacheEntry&) = default;
};

struct PackageIndex {
  std::uint32_t version = 0;
  std::optional<Provenance> provenance;
  std::vector<std::string> indexes;
  std::vector<CacheEntry> caches;
  PackageEntries packages;
  friend bool operator==(const PackageIndex&, const PackageIndex&) = default;
};

struct PackageFeedEntry {
  std::string orv_version;
  std::string download_url;
  std::string profile_path;
  std::optional<std::string> index_url;
  std::optional<std::string> signature;
  friend bool operator==(const PackageFeedEntry&, const PackageFeedEntry&) = default;
};

struct PackageFeed {
  std::uint32_t version = 0;
  std::vector<PackageFeedEntry> entries;
  friend bool operator==(const PackageFeed&, const PackageFeed&) = default;
};

inline constexpr std::uint32_t kPackageFeedVersion = 1;

// Fields: the feed's url, then UnsupportedVersion's version (and for the message the expected
// one), the other variants' ORV version.
class PackageFeedError final : public platform::VariantError {
 public:
  enum class Kind { UnsupportedVersion, DuplicateEntry, MissingEntry, MissingIndexUrl };

  PackageFeedError(Kind kind, std::vector<platform::Field> fields);
  Kind kind() const { return kind_; }
  const std::string& url() const { return field(0); }

 private:
  Kind kind_;
};

// A local index file's text; any `version` is accepted.
std::expected<PackageIndex, platform::json::JsonError> deserialize_package_index(
    std::string_view text);

// A feed document's raw bytes; `version` is not checked here.
std::expected<PackageFeed, platform::json::JsonError> parse_package_feed(std::string_view bytes);

// The feed's version, then unique `orv_version`s. `location` is where the feed was read from.
std::expected<void, PackageFeedError> validate_package_feed(std::string_view location,
                                                            const PackageFeed& feed);

// The first entry whose `orv_version` equals `firmware_version` byte for byte.
std::expected<const PackageFeedEntry*, PackageFeedError> find_feed_entry(
    std::string_view location, const PackageFeed& feed, std::string_view firmware_version);

std::expected<std::string, PackageFeedError> require_feed_index_url(std::string_view location,
                                                                    const PackageFeedEntry& entry);

// The documents read as their bytes arrive (platform::json::DocumentReader).
platform::json::RecordStream record_stream(PackageIndex& out);
platform::json::RecordStream record_stream(PackageFeed& out);

// The JSON forms, for readers that embed these records.
platform::json::Status read_value(const platform::json::Value& v, Provenance& out);
platform::json::Status read_value(const platform::json::Value& v, CacheEntry& out);
platform::json::Status read_value(const platform::json::Value& v, PackageEntry& out);
platform::json::Status read_value(const platform::json::Value& v, PackageEntries& out);
platform::json::Status read_value(const platform::json::Value& v, PackageIndex& out);
platform::json::Status read_value(const platform::json::Value& v, PackageFeedEntry& out);
platform::json::Status read_value(const platform::json::Value& v, PackageFeed& out);

}  // namespace tep_nix
