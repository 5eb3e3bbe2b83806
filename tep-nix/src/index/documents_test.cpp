/*
 * Exercises the readers for the package index and package feed documents on valid and rejected
 * JSON, and the feed helpers that work on a parsed feed. deserialize_package_index and
 * parse_package_feed turn text into structs, or into an error whose message names the offending
 * key or problem with a line and column. validate_package_feed, find_feed_entry and
 * require_feed_index_url are applied to a parsed feed in that order, as the fetcher's feed road
 * does. The rejection tables pin exact messages, so any change to wording or position reporting
 * shows up here.
 */
#include "tep-nix/src/index/documents.hpp"

#include <gtest/gtest.h>

namespace tep_nix {
namespace {

using platform::json::Array;
using platform::json::Value;

// Covers both record shapes the reader takes: the first cache is an object and the second is a
// positional array of name, URL and key. Unknown keys such as provenance's builder and the
// package's signed_by are skipped. metadata repeats its size key to show that duplicates inside
// free-form metadata are allowed, even though duplicate struct fields are rejected below.
const char* const kIndex = R"({
  "version": 1,
  "provenance": {"commit": "4f2a9c1", "builder": "ci-7"},
  "generated_at": "2024-05-01T10:00:00Z",
  "indexes": ["https://mirror.example/tep", "file:///mnt/usb/index"],
  "caches": [
    {"name": "main", "cache_url": "https://cache.example", "cache_key": "main-1:QUJD"},
    ["backup", "https://backup.example", "backup-1:REVG"]
  ],
  "packages": [
    {
      "name": "miner-fw",
      "version": "2.4.1",
      "cache": "main",
      "store_path": "/nix/store/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-miner-fw-2.4.1",
      "category": "system",
      "description": "Miner firmware",
      "upgrade_strategy": "reboot",
      "install_strategy": "live",
      "metadata": {"size": 1024, "tags": ["a", {"b": null}], "size": 2048, "ratio": 0.5},
      "signed_by": "nobody"
    },
    {
      "name": "miner-fw",
      "version": "2.5.0-beta.1",
      "cache": null,
      "store_path": "/nix/store/bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb-miner-fw-2.5.0",
      "category": null
    }
  ]
})";

TEST(PackageIndexDocument, ReadsEveryFieldInDocumentOrder) {
  auto r = deserialize_package_index(kIndex);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->version, 1u);
  EXPECT_EQ(r->provenance, Provenance{"4f2a9c1"});
  EXPECT_EQ(r->indexes,
            (std::vector<std::string>{"https://mirror.example/tep", "file:///mnt/usb/index"}));
  ASSERT_EQ(r->caches.size(), 2u);
  EXPECT_EQ(r->caches[1], (CacheEntry{"backup", "https://backup.example", "backup-1:REVG"}));
  ASSERT_EQ(r->packages.size(), 2u);
  const PackageEntry& fw = r->packages[0];
  EXPECT_EQ(fw.cache, "main");
  EXPECT_EQ(fw.upgrade_strategy, ApplyStrategy::Reboot);
  // An unrecognised strategy string such as live maps to Unknown instead of failing the whole
  // document, while a recognised one maps to its enumerator.
  EXPECT_EQ(fw.install_strategy, ApplyStrategy::Unknown);
  // Four metadata pairs collapse to three distinct keys.
  ASSERT_EQ(fw.metadata.size(), 3u);
  EXPECT_EQ(fw.metadata.at("size"), Value(2048)) << "the last repeated metadata key wins";
  // Nested values keep their JSON structure, including a null inside an object inside an array.
  EXPECT_EQ(fw.metadata.at("tags"),
            Value(Array{"a", Value(platform::json::Object{{"b", Value(), {}}})}));
  EXPECT_EQ(fw.metadata.at("ratio"), Value(0.5));
  const PackageEntry& beta = r->packages[1];
  EXPECT_EQ(beta.version, "2.5.0-beta.1");
  // An explicit null and an absent key both read as nullopt for optional fields.
  EXPECT_EQ(beta.cache, std::nullopt);
  EXPECT_EQ(beta.description, std::nullopt);
  EXPECT_EQ(beta.upgrade_strategy, std::nullopt);
  EXPECT_TRUE(beta.metadata.empty()) << "absent metadata is an empty map";
}

// The reader accepts any u32 version, including 0 and 4294967295, the u32 maximum; refusing an
// unsupported version is left to callers that check the parsed value. The third text is the
// positional form of the whole index, with a null provenance.
TEST(PackageIndexDocument, AcceptsAnyVersionNoProvenanceAndEmptyLists) {
  for (std::string text : {R"({"version": 2, "indexes": [], "caches": [], "packages": []})",
                           R"({"version": 0, "provenance": null, "indexes": [], "caches": [],
                               "packages": []})",
                           R"([4294967295, null, [], [], []])"}) {
    auto r = deserialize_package_index(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_EQ(r->provenance, std::nullopt);
    EXPECT_TRUE(r->packages.empty());
  }
}

// Collapses a result into its error message, or into <ok>, so that an unexpected success still
// fails the string comparison with a readable value.
std::string index_error(std::string_view text) {
  auto r = deserialize_package_index(text);
  return r ? std::string("<ok>") : r.error().message();
}

// An index around one package record given as `package`.
std::string with_package(std::string package) {
  // The prefix before the record is 57 characters long, so the record's first character sits at
  // column 58. For example, in the first package case below the integer 1 given as version lands
  // at column 83.
  return R"({"version": 1, "indexes": [], "caches": [], "packages": [)" + package + "]}";
}

TEST(PackageIndexDocument, RejectionsNameTheKeyOrProblem) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns point at the last character read before the error. For a missing field that is the
  // object's closing brace (column 45 in the first case); for a duplicate it is the closing quote
  // of the repeated key (column 24 in the third). Unknown keys such as note and x are refused when
  // repeated, just like known fields. A positional PackageEntry must carry all nine fields. With
  // 200 open brackets, the error falls on the 129th bracket, so nesting deeper than 128 levels is
  // refused.
  const Case cases[] = {
      {R"({"version": 1, "indexes": [], "packages": []})",
       "missing field `caches` at line 1 column 45"},
      {R"({"version": 1, "provenance": {"builder": "x"}, "indexes": [], "caches": [], "packages": []})",
       "missing field `commit` at line 1 column 45"},
      {R"({"version": 1, "version": 1, "indexes": [], "caches": [], "packages": []})",
       "duplicate field `version` at line 1 column 24"},
      {R"({"version": 1, "note": 1, "indexes": [], "note": 2, "caches": [], "packages": []})",
       "duplicate field `note` at line 1 column 47"},
      {R"({"version": -1, "indexes": [], "caches": [], "packages": []})",
       "invalid value: integer `-1`, expected u32 at line 1 column 14"},
      {R"({"version": 1.5, "indexes": [], "caches": [], "packages": []})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 15"},
      {R"({"version": 4294967296, "indexes": [], "caches": [], "packages": []})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
      {R"({"version": "1", "indexes": [], "caches": [], "packages": []})",
       "invalid type: string \"1\", expected u32 at line 1 column 15"},
      {R"({"version": 1, "indexes": [7], "caches": [], "packages": []})",
       "invalid type: integer `7`, expected a string at line 1 column 28"},
      {R"({"version": 1, "indexes": [], "caches": [{"name": "m", "cache_url": "u"}], "packages": []})",
       "missing field `cache_key` at line 1 column 72"},
      {with_package(R"({"name": "a", "version": 1, "store_path": "/s"})"),
       "invalid type: integer `1`, expected a string at line 1 column 83"},
      {with_package(R"({"name": "a", "version": "1", "store_path": "/s", "metadata": null})"),
       "invalid type: null, expected a map at line 1 column 123"},
      {with_package(R"({"name": "a", "version": "1", "store_path": "/s", "store_path": "/t"})"),
       "duplicate field `store_path` at line 1 column 119"},
      {with_package(R"({"name": "a", "version": "1", "store_path": "/s", "x": {}, "x": {}})"),
       "duplicate field `x` at line 1 column 119"},
      {with_package(R"({"name": "a", "version": "1"})"),
       "missing field `store_path` at line 1 column 86"},
      {with_package(R"({"name": "a", "version": "1", "store_path": "/s", "install_strategy": 0})"),
       "invalid type: integer `0`, expected enum ApplyStrategy at line 1 column 128"},
      {with_package(R"(["a", "1"])"),
       "invalid length 2, expected struct PackageEntry with 9 elements at line 1 column 67"},
      {R"({"version": 1, "indexes": [], "caches": [], "packages": []}, {})",
       "trailing characters at line 1 column 60"},
      {std::string(200, '['), "recursion limit exceeded at line 1 column 129"},
  };
  // The cases are checked one by one so that a single mismatch does not hide the others, and each
  // failure prints its input text.
  for (const Case& c : cases) EXPECT_EQ(index_error(c.text), c.message) << c.text;
}

// The three entries show the shapes the feed reader takes: a full object with an extra notes key
// that is ignored, an object with a null index_url, and a positional array carrying only the first
// three fields.
const char* const kFeed = R"({
  "version": 1,
  "entries": [
    {"orv_version": "2024.05", "download_url": "https://f.example/2024.05.tar.gz",
     "profile_path": "/nix/var/nix/profiles/tep", "index_url": "https://i.example/2024.05.json",
     "signature": "release:c2ln", "notes": "ignored"},
    {"orv_version": "2024.06", "download_url": "https://f.example/2024.06.tar.gz",
     "profile_path": "/nix/var/nix/profiles/tep", "index_url": null},
    ["2024.07", "https://f.example/2024.07.tar.gz", "/nix/var/nix/profiles/tep"]
  ]
})";

// The URL is only echoed into messages and errors; the feed functions here do not fetch it.
const char* const kFeedUrl = "https://feed.example/nix-package-feed.v1.json";

// Follows the order of the feed road: parse, validate, find the firmware's entry, then require its
// index URL.
TEST(PackageFeedDocument, ReadValidateFindAndRequireIndexUrl) {
  auto feed = parse_package_feed(kFeed);
  ASSERT_TRUE(feed) << feed.error().message();
  ASSERT_TRUE(validate_package_feed(kFeedUrl, *feed));
  ASSERT_EQ(feed->entries.size(), 3u);
  EXPECT_EQ(feed->entries[0].signature, "release:c2ln");
  EXPECT_EQ(feed->entries[2].index_url, std::nullopt);

  auto found = find_feed_entry(kFeedUrl, *feed, "2024.05");
  ASSERT_TRUE(found);
  // find_feed_entry returns a pointer into the feed's own entries, so the feed must outlive any
  // use of that pointer.
  EXPECT_EQ(*found, &feed->entries[0]);
  EXPECT_EQ(require_feed_index_url(kFeedUrl, **found), "https://i.example/2024.05.json");

  // Found for store initialisation, refused on the upgrade road.
  auto no_index = find_feed_entry(kFeedUrl, *feed, "2024.06");
  ASSERT_TRUE(no_index);
  // An entry without index_url is still found; only require_feed_index_url refuses it, with the
  // MissingIndexUrl kind.
  auto missing_url = require_feed_index_url(kFeedUrl, **no_index);
  ASSERT_FALSE(missing_url);
  EXPECT_EQ(missing_url.error().kind(), PackageFeedError::Kind::MissingIndexUrl);
  EXPECT_EQ(missing_url.error().message(),
            "package feed entry for ORV version '2024.06' at "
            "https://feed.example/nix-package-feed.v1.json has no index_url");

  // Matching compares the strings exactly: surrounding spaces, a dropped leading zero, a trailing
  // newline and the empty string all miss.
  for (std::string asked : {"2024.05 ", " 2024.05", "2024.5", "2024.05\n", ""}) {
    auto r = find_feed_entry(kFeedUrl, *feed, asked);
    ASSERT_FALSE(r) << "'" << asked << "'";
    EXPECT_EQ(r.error().kind(), PackageFeedError::Kind::MissingEntry);
    // debug() quotes the requested version with platform::debug_str, so the expected text is built
    // with that same function.
    EXPECT_EQ(r.error().debug(), "MissingEntry { url: \"https://feed.example/"
                                 "nix-package-feed.v1.json\", orv_version: " +
                                     platform::debug_str(asked) + " }");
  }
  // message() puts the version in single quotes and names whichever URL the caller passed.
  EXPECT_EQ(find_feed_entry("file:///f", *feed, "2024.5").error().message(),
            "no package feed entry for ORV version '2024.5' at file:///f");
}

TEST(PackageFeedDocument, ValidationChecksVersionFirstThenDuplicates) {
  auto v2 = parse_package_feed(R"({"version": 2, "entries": [{"orv_version": "a",
      "download_url": "d", "profile_path": "p"}, {"orv_version": "a", "download_url": "d",
      "profile_path": "p"}]})");
  // The reader lets both version 2 and the repeated orv_version through; refusing them is left to
  // validate_package_feed.
  ASSERT_TRUE(v2) << "the reader does not check the version";
  auto bad_version = validate_package_feed("file:///feed.json", *v2);
  ASSERT_FALSE(bad_version);
  // With both faults present only the version is reported, so the version check runs before the
  // duplicate scan.
  EXPECT_EQ(bad_version.error().message(),
            "unsupported package feed version 2 at file:///feed.json (expected 1)");
  EXPECT_EQ(bad_version.error().debug(),
            "UnsupportedVersion { url: \"file:///feed.json\", version: 2 }");

  PackageFeed dup = *v2;
  dup.version = 1;
  // Putting a distinct entry first shows that duplicates are found even when they are not at the
  // front.
  dup.entries.insert(dup.entries.begin(), PackageFeedEntry{"b", "d", "p", {}, {}});
  auto duplicate = validate_package_feed("file:///feed.json", dup);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().kind(), PackageFeedError::Kind::DuplicateEntry);
  EXPECT_EQ(duplicate.error().message(),
            "duplicate package feed entries for ORV version 'a' at file:///feed.json");
  // Entries that differ only in white space or case are distinct.
  PackageFeed distinct{1, {{"a", "d", "p", {}, {}}, {"a ", "d", "p", {}, {}},
                           {"A", "d", "p", {}, {}}}};
  EXPECT_TRUE(validate_package_feed("f", distinct));
  EXPECT_TRUE(validate_package_feed("f", PackageFeed{1, {}}));
}

TEST(PackageFeedDocument, ReaderRejectionsNameTheKeyOrProblem) {
  struct Case {
    std::string text;
    std::string message;
  };
  // As in the index reader, an unknown key such as notes is skipped when it appears once but
  // refused when repeated. The last case holds a byte that is not well-formed UTF-8; the JSON
  // library's own syntax error text is passed through with the position appended.
  const Case cases[] = {
      {R"({"version": 1})", "missing field `entries` at line 1 column 14"},
      {R"({"version": 1, "entries": [{"orv_version": "a", "profile_path": "p"}]})",
       "missing field `download_url` at line 1 column 68"},
      {R"({"version": 1, "entries": [{"orv_version": "a", "download_url": "d", "profile_path": "p", "index_url": 5}]})",
       "invalid type: integer `5`, expected a string at line 1 column 104"},
      {R"({"version": 1, "entries": [{"orv_version": "a", "orv_version": "b"}]})",
       "duplicate field `orv_version` at line 1 column 61"},
      {R"({"version": 1, "entries": [{"orv_version": "a", "notes": "x", "notes": "y"}]})",
       "duplicate field `notes` at line 1 column 69"},
      {R"({"version": 1, "entries": []} [])", "trailing characters at line 1 column 31"},
      {"{\"version\": 1, \"entries\": [\"\xff\"]}",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 "
       "column 29"},
  };
  for (const Case& c : cases) {
    auto r = parse_package_feed(c.text);
    EXPECT_EQ(r ? std::string("<ok>") : r.error().message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace tep_nix
