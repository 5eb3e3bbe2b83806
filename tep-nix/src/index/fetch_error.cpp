#include "platform/core/text.hpp"
#include "tep-nix/src/index/fetch.hpp"

namespace tep_nix {

using platform::debug_str;
using platform::fmt;

IndexFetchError IndexFetchError::fetch(std::string url, platform::ErrorPtr source) {
  std::string message = fmt("failed to fetch index from {}: {}", {url, source->message()});
  return IndexFetchError(Kind::Fetch, "Fetch", std::move(message),
                         {{"url", debug_str(url)}, {"source", source->debug()}}, source);
}

IndexFetchError IndexFetchError::invalid_json(std::string url, platform::ErrorPtr source) {
  std::string message = fmt("invalid index JSON from {}: {}", {url, source->message()});
  return IndexFetchError(Kind::InvalidJson, "InvalidJson", std::move(message),
                         {{"url", debug_str(url)}, {"source", source->debug()}}, source);
}

IndexFetchError IndexFetchError::unsupported_version(std::string url, std::uint32_t version) {
  std::string v = std::to_string(version);
  return IndexFetchError(Kind::UnsupportedVersion, "UnsupportedVersion",
                         fmt("unsupported index version {} from {}", {v, url}),
                         {{"url", debug_str(url)}, {"version", v}});
}

IndexFetchError IndexFetchError::file_not_found(std::string path) {
  return IndexFetchError(Kind::FileNotFound, "FileNotFound", "index file not found: " + path,
                         {{"path", debug_str(path)}});
}

IndexFetchError IndexFetchError::file_read(std::string path, platform::ErrorPtr source) {
  std::string message = fmt("failed to read index file {}: {}", {path, source->message()});
  return IndexFetchError(Kind::FileRead, "FileRead", std::move(message),
                         {{"path", debug_str(path)}, {"source", source->debug()}}, source);
}

IndexFetchError IndexFetchError::index_too_large(std::string location, std::uint64_t size) {
  std::string s = std::to_string(size);
  return IndexFetchError(Kind::IndexTooLarge, "IndexTooLarge",
                         fmt("index from {} is too large: {} bytes exceeds the {}-byte cap",
                             {location, s, std::to_string(kMaxIndexBytes)}),
                         {{"location", debug_str(location)}, {"size", s}});
}

IndexFetchError IndexFetchError::too_many_indexes(std::uint32_t limit) {
  std::string l = std::to_string(limit);
  return IndexFetchError(Kind::TooManyIndexes, "TooManyIndexes",
                         fmt("federated index walk exceeded the {}-index cap", {l}),
                         {{"limit", l}});
}

IndexFetchError IndexFetchError::invalid_feed_json(std::string url, platform::ErrorPtr source) {
  std::string message = fmt("package feed at {} is invalid JSON: {}", {url, source->message()});
  return IndexFetchError(Kind::InvalidFeedJson, "InvalidFeedJson", std::move(message),
                         {{"url", debug_str(url)}, {"source", source->debug()}}, source);
}

IndexFetchError IndexFetchError::feed_fetch(std::string server_id, std::string firmware,
                                            IndexFetchError source) {
  std::string message = fmt("server '{}': package feed fetch for firmware '{}' failed: {}",
                            {server_id, firmware, source.message()});
  std::vector<platform::DebugField> fields{{"server_id", debug_str(server_id)},
                                           {"firmware", debug_str(firmware)},
                                           {"source", source.debug()}};
  return IndexFetchError(Kind::FeedFetch, "FeedFetch", std::move(message), std::move(fields),
                         source.ptr());
}

IndexFetchError IndexFetchError::feed_resolution(std::string server_id, std::string firmware,
                                                 platform::ErrorPtr source) {
  std::string message = fmt("server '{}': package feed does not serve firmware '{}': {}",
                            {server_id, firmware, source->message()});
  std::vector<platform::DebugField> fields{{"server_id", debug_str(server_id)},
                                           {"firmware", debug_str(firmware)},
                                           {"source", source->debug()}};
  return IndexFetchError(Kind::FeedResolution, "FeedResolution", std::move(message),
                         std::move(fields), source);
}

IndexFetchError IndexFetchError::missing_firmware_scope(std::string server_id) {
  return IndexFetchError(
      Kind::MissingFirmwareScope, "MissingFirmwareScope",
      fmt("server '{}' links a package feed but no firmware scope is available", {server_id}),
      {{"server_id", debug_str(server_id)}});
}

}  // namespace tep_nix
