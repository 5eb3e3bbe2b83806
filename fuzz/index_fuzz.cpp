// The package index and the package feed, the two documents a package server publishes. They
// are only read: the checks are that reading never faults, that reading them as they arrive
// agrees with reading a whole tree of them (same record, or same error), and that the feed
// lookups agree with the feed's own entries.
#include <cstdint>
#include <string>

#include "fuzz/check.hpp"
#include "platform/json/record.hpp"
#include "tep-nix/src/index/documents.hpp"
#include "tep-nix/src/index/fetch.hpp"

namespace {

template <class T>
void check_agrees_with_tree(const std::expected<T, platform::json::JsonError>& streamed,
                            std::string_view text) {
  auto tree = platform::json::parse_as<T>(text);
  FUZZ_CHECK(streamed.has_value() == tree.has_value());
  if (streamed && tree) FUZZ_CHECK(*streamed == *tree);
  if (!streamed && !tree) FUZZ_CHECK(streamed.error().message() == tree.error().message());
}

void check_feed(const tep_nix::PackageFeed& feed) {
  constexpr std::string_view kLocation = "https://feed.example/feed.json";
  if (!tep_nix::validate_package_feed(kLocation, feed)) return;
  for (const auto& entry : feed.entries) {
    auto found = tep_nix::find_feed_entry(kLocation, feed, entry.orv_version);
    // Versions are unique once validated, so the lookup finds this very entry.
    FUZZ_CHECK(found.has_value() && *found == &entry, entry.orv_version);
    auto url = tep_nix::require_feed_index_url(kLocation, entry);
    FUZZ_CHECK(url.has_value() == entry.index_url.has_value());
    if (url) FUZZ_CHECK(*url == *entry.index_url);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  auto index = tep_nix::deserialize_package_index(text);
  // White space after the document never changes whether it reads.
  FUZZ_CHECK(tep_nix::deserialize_package_index(std::string(text) + " ").has_value() ==
             index.has_value());
  check_agrees_with_tree(index, text);
  // Handed over in pieces, as a transfer does, it reads the same.
  platform::json::DocumentReader<tep_nix::PackageIndex> reader;
  const std::size_t piece = size % 61 + 1;
  for (std::size_t at = 0; at < text.size(); at += piece)
    if (!reader.feed(text.substr(at, piece))) break;
  check_agrees_with_tree(reader.finish(), text);
  // A downloaded index reads like a local one, with version 1 required.
  auto fetched = tep_nix::parse_package_index_bytes("https://a.example/i.json", text);
  FUZZ_CHECK(fetched.has_value() == (index.has_value() && index->version == 1));
  if (fetched) FUZZ_CHECK(*fetched == *index);
  auto feed = tep_nix::parse_package_feed(text);
  check_agrees_with_tree(feed, text);
  if (feed) check_feed(*feed);
  return 0;
}
