/*
 * Reads a package server's index and feed documents from JSON and checks a feed once it is read.
 * Each record has a read_value overload built on read_record, and overloads of enclosing records
 * reach nested ones through their fields. record_stream gives a streamed form that reads version
 * and provenance whole and the array fields item by item. find_feed_entry returns the first match
 * only, so duplicate orv_versions are caught only by validate_package_feed.
 */
#include "tep-nix/src/index/documents.hpp"

#include <iterator>
#include <unordered_set>

#include "platform/core/text.hpp"

namespace tep_nix {

namespace json = platform::json;
using json::field;

json::Status read_value(const json::Value& v, Provenance& out) {
  return json::read_record(v, "Provenance", {field("commit", out.commit)},
                           json::DuplicateKeys::Any);
}

json::Status read_value(const json::Value& v, CacheEntry& out) {
  return json::read_record(v, "CacheEntry",
                           {field("name", out.name), field("cache_url", out.cache_url),
                            field("cache_key", out.cache_key)},
                           json::DuplicateKeys::Any);
}

// metadata uses field_or_default, so a record without that key falls back to a default value
// instead of failing.
json::Status read_value(const json::Value& v, PackageEntry& out) {
  return json::read_record(
      v, "PackageEntry",
      {field("name", out.name), field("version", out.version), field("cache", out.cache),
       field("store_path", out.store_path), field("category", out.category),
       field("description", out.description), field("upgrade_strategy", out.upgrade_strategy),
       field("install_strategy", out.install_strategy),
       json::field_or_default("metadata", out.metadata)},
      json::DuplicateKeys::Any);
}

json::Status read_value(const json::Value& v, PackageEntries& out) {
  // A value that is not an array fails with expect_array's status before out is touched.
  if (auto s = json::detail::expect_array(v); !s) return s;
  // Clearing first makes the read replace the contents. When an item fails, its status is returned
  // and out keeps the entries read before it.
  out.clear();
  for (const json::Value& item : v.as_array()) {
    PackageEntry entry;
    if (auto s = read_value(item, entry); !s) return s;
    out.push_back(std::move(entry));
  }
  return {};
}

json::Status read_value(const json::Value& v, PackageIndex& out) {
  return json::read_record(
      v, "PackageIndex",
      {field("version", out.version), field("provenance", out.provenance),
       field("indexes", out.indexes), field("caches", out.caches), field("packages", out.packages)},
      json::DuplicateKeys::Any);
}

json::RecordStream record_stream(PackageIndex& out) {
  // whole reads a field as one value, while items takes each array member separately.
  return json::RecordStream(
      "PackageIndex",
      {json::whole(field("version", out.version)), json::whole(field("provenance", out.provenance)),
       json::items("indexes", out.indexes), json::items("caches", out.caches),
       json::items("packages", out.packages)},
      json::DuplicateKeys::Any);
}

json::Status read_value(const json::Value& v, PackageFeedEntry& out) {
  return json::read_record(
      v, "PackageFeedEntry",
      {field("orv_version", out.orv_version), field("download_url", out.download_url),
       field("profile_path", out.profile_path), field("index_url", out.index_url),
       field("signature", out.signature)},
      json::DuplicateKeys::Any);
}

json::Status read_value(const json::Value& v, PackageFeed& out) {
  return json::read_record(v, "PackageFeed",
                           {field("version", out.version), field("entries", out.entries)},
                           json::DuplicateKeys::Any);
}

json::RecordStream record_stream(PackageFeed& out) {
  return json::RecordStream(
      "PackageFeed",
      {json::whole(field("version", out.version)), json::items("entries", out.entries)},
      json::DuplicateKeys::Any);
}

namespace {

// Rows are indexed by PackageFeedError::Kind. Placeholders name fields by position: url is {0},
// the found version {1}, the expected version {2}.
constexpr platform::VariantRow kFeedRows[] = {
    {"UnsupportedVersion", "unsupported package feed version {1} at {0} (expected {2})",
     "url version"},
    {"DuplicateEntry", "duplicate package feed entries for ORV version '{1}' at {0}",
     "url orv_version"},
    {"MissingEntry", "no package feed entry for ORV version '{1}' at {0}", "url orv_version"},
    {"MissingIndexUrl", "package feed entry for ORV version '{1}' at {0} has no index_url",
     "url orv_version"},
};
// Stops the build when a Kind is added without a matching row.
static_assert(std::size(kFeedRows) ==
              std::to_underlying(PackageFeedError::Kind::MissingIndexUrl) + 1);

}  // namespace

PackageFeedError::PackageFeedError(Kind kind, std::vector<platform::Field> fields)
    : VariantError(kFeedRows[std::to_underlying(kind)], std::move(fields)), kind_(kind) {}

std::expected<PackageIndex, json::JsonError> deserialize_package_index(std::string_view text) {
  // Neither reader checks the document's version field.
  return json::read_streamed<PackageIndex>(text);
}

std::expected<PackageFeed, json::JsonError> parse_package_feed(std::string_view bytes) {
  return json::read_streamed<PackageFeed>(bytes);
}

std::expected<void, PackageFeedError> validate_package_feed(std::string_view location,
                                                            const PackageFeed& feed) {
  // The version is checked first, so a feed with the wrong version reports that even when it also
  // has duplicates.
  if (feed.version != kPackageFeedVersion)
    return std::unexpected(PackageFeedError(
        PackageFeedError::Kind::UnsupportedVersion,
        {location, platform::Field::number(feed.version), std::to_string(kPackageFeedVersion)}));
  // The views point into feed's entries and stay valid while feed does. The first repeat ends the
  // check: "a", "b", "a" fails at the third entry.
  std::unordered_set<std::string_view> seen;
  for (const PackageFeedEntry& e : feed.entries) {
    if (!seen.insert(e.orv_version).second)
      return std::unexpected(
          PackageFeedError(PackageFeedError::Kind::DuplicateEntry, {location, e.orv_version}));
  }
  return {};
}

std::expected<const PackageFeedEntry*, PackageFeedError> find_feed_entry(
    std::string_view location, const PackageFeed& feed, std::string_view firmware_version) {
  // Returns a pointer into feed, so feed must outlive it; the match is exact, byte for byte.
  for (const PackageFeedEntry& e : feed.entries)
    if (e.orv_version == firmware_version) return &e;
  return std::unexpected(
      PackageFeedError(PackageFeedError::Kind::MissingEntry, {location, firmware_version}));
}

std::expected<std::string, PackageFeedError> require_feed_index_url(std::string_view location,
                                                                    const PackageFeedEntry& entry) {
  // A missing index_url fails with MissingIndexUrl; otherwise the caller gets a copy.
  if (!entry.index_url)
    return std::unexpected(
        PackageFeedError(PackageFeedError::Kind::MissingIndexUrl, {location, entry.orv_version}));
  return *entry.index_url;
}

}  // namespace tep_nix
