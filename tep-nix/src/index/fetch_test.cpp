/*
 * Tests the blocking fetch forms: URL templating, the version-1 check, the 16 MiB cap on local
 * files and on HTTP bodies with or without a declared length, error kinds and messages for file,
 * HTTP and feed faults, and the layout of the debug text. Local cases work in a temporary
 * directory. HTTP cases run against a TestServer that serves files under dir/www and scripted
 * routes, through a client that ignores proxy variables. Most messages are compared whole, so
 * rewording a row in fetch_error.cpp breaks these tests.
 */
#include "tep-nix/src/index/fetch.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/http/testing/test_server.hpp"
#include "tep-nix/src/index/fetch_test_support.hpp"
#include "tests/support/privileges.hpp"
#include "tests/support/temp_dir.hpp"

namespace tep_nix {
namespace {

using fetch_testing::feed_json;
using fetch_testing::index_json;
using http_testing::ServerConfig;
using http_testing::TestServer;
using test_support::write_file;

// One package and a commit of "abc123"; that commit appears in the DEBUG event checked by
// IndexServerIsFetchedAtItsUrlAsGiven.
const std::string kSmallIndex = index_json({{"pkg", "1.0.0", "/nix/store/a-pkg"}}, {}, "abc123");

// A valid index document padded with blanks to `size` bytes.
std::string index_of_size(std::size_t size) {
  std::string doc = kSmallIndex;
  // Blanks after the closing brace are JSON whitespace, so the padded document still parses. A
  // size below the document's length would cut it instead; it is only called with sizes at or just
  // above the cap.
  doc.resize(size, ' ');
  return doc;
}

// Every trailing "/" is stripped, even all of "//". The empty base that results still gets the "/"
// separator, giving a path that starts with "/".
TEST(DocumentUrls, TemplatesDropEveryTrailingSlash) {
  struct Row {
    const char* base;
    const char* index;
  };
  for (Row r : {Row{"https://h/tep", "https://h/tep/nix-package-index.v1.json"},
                Row{"https://h/tep///", "https://h/tep/nix-package-index.v1.json"},
                Row{"", "/nix-package-index.v1.json"}, Row{"//", "/nix-package-index.v1.json"}}) {
    EXPECT_EQ(index_url_for_base(r.base), r.index) << r.base;
  }
  EXPECT_EQ(feed_url_for_base("http://f/x/"), "http://f/x/nix-package-feed.v1.json");
  EXPECT_EQ(trim_base_url("http://a//"), "http://a");
}

TEST(ParseIndexBytes, RequiresVersionOneAndNamesTheLocation) {
  auto v2 = parse_package_index_bytes("http://h/i.json", index_json({}, {}, "", 2));
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().kind(), IndexFetchError::Kind::UnsupportedVersion);
  EXPECT_EQ(v2.error().message(), "unsupported index version 2 from http://h/i.json");
  // The local reader takes the same document.
  EXPECT_TRUE(deserialize_package_index(index_json({}, {}, "", 2)));

  // HTML is not JSON, so parsing fails before any version check.
  auto junk = parse_package_index_bytes("http://h/i.json", "<html>");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().kind(), IndexFetchError::Kind::InvalidJson);
  EXPECT_TRUE(junk.error().message().starts_with("invalid index JSON from http://h/i.json: "))
      << junk.error().message();
  ASSERT_NE(junk.error().source(), nullptr);
  // The message is the location prefix followed exactly by the cause's message, nothing more.
  EXPECT_EQ(junk.error().message(),
            "invalid index JSON from http://h/i.json: " + junk.error().source()->message());
}

class LocalFetch : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  platform::http::Client client = fetch_testing::test_client();
  // An absolute path under the temporary directory, with the lower-case prefix that selects the
  // local reader.
  std::string ref(const std::string& name) { return "file://" + (dir / name).string(); }
};

TEST_F(LocalFetch, FilesUpToTheCapAreRead) {
  write_file(dir / "exact.json", index_of_size(kMaxIndexBytes));
  auto exact = fetch_index_at(ref("exact.json"), client);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->packages.size(), 1u);

  write_file(dir / "over.json", index_of_size(kMaxIndexBytes + 1));
  auto over = fetch_index_at(ref("over.json"), client);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "index from " + (dir / "over.json").string() +
                " is too large: 16777217 bytes exceeds the 16777216-byte cap");
}

// The error kinds of local references. A symlink is followed. A missing file is FileNotFound with
// no cause. A directory, a regular file used as a directory (errno 20, ENOTDIR) and an unreadable
// file (errno 13, EACCES) are FileRead.
TEST_F(LocalFetch, FileErrorsNameThePathWithoutThePrefix) {
  std::filesystem::create_directory(dir / "sub");
  write_file(dir / "index.json", kSmallIndex);
  std::filesystem::create_symlink(dir / "index.json", dir / "link.json");

  auto link = fetch_index_at(ref("link.json"), client);
  ASSERT_TRUE(link) << link.error().message();

  auto missing = fetch_index_at(ref("missing.json"), client);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IndexFetchError::Kind::FileNotFound);
  EXPECT_EQ(missing.error().message(), "index file not found: " + (dir / "missing.json").string());
  EXPECT_EQ(missing.error().source(), nullptr);

  auto directory = fetch_index_at(ref("sub"), client);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind(), IndexFetchError::Kind::FileRead);
  EXPECT_EQ(directory.error().message(), "failed to read index file " + (dir / "sub").string() +
                                             ": index reference is not a regular file");

  // "index.json" is a regular file, so using it as a directory fails in the OS and the errno
  // reaches the message.
  auto not_dir = fetch_index_at(ref("index.json/x"), client);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().kind(), IndexFetchError::Kind::FileRead);
  EXPECT_NE(not_dir.error().message().find("(os error 20)"), std::string::npos);

  // Only the exact lower-case prefix names a local file; anything else goes to the client.
  auto upper = fetch_index_at("FILE://" + (dir / "index.json").string(), client);
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().kind(), IndexFetchError::Kind::Fetch);
  EXPECT_TRUE(upper.error().message().starts_with("failed to fetch index from FILE://"));

  {
    write_file(dir / "secret.json", kSmallIndex);
    ::chmod((dir / "secret.json").c_str(), 0);
    test_support::NoPermissionOverride modes_bind;  // root reads any file
    auto denied = fetch_index_at(ref("secret.json"), client);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind(), IndexFetchError::Kind::FileRead);
    EXPECT_NE(denied.error().message().find("(os error 13)"), std::string::npos);
  }
}

TEST_F(LocalFetch, ReferencePathsAreTakenAsWritten) {
  write_file(dir / "a b%20.json", kSmallIndex);
  // Nothing is decoded: the blank and "%20" are part of the name.
  EXPECT_TRUE(load_index_reference(ref("a b%20.json"), client));
  // Two slashes after the colon: a path relative to the working directory.
  auto cwd = std::filesystem::current_path();
  // The working directory is restored before the expectation is checked, so later tests in the
  // process run from the original directory whatever happened here.
  std::filesystem::current_path(dir.path());
  auto relative = load_index_reference("file://a b%20.json", client);
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(relative) << relative.error().message();
}

// Each test gets its own temporary directory and server.
class HttpFetch : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  TestServer server{ServerConfig{dir / "www"}};
  platform::http::Client client = fetch_testing::test_client();

  void SetUp() override {
    // Drains the log capture, so that take_events in a test returns only that test's events.
    fetch_testing::take_events();
    write_file(dir / "www" / "index.json", kSmallIndex);
  }
};

// Exercises the cap on bodies that declare their length and on bodies streamed without one. pad_to
// sets the body's size, as the size checks at 396 confirm, and /announced declares 20000000 bytes
// while sending two.
TEST_F(HttpFetch, CapHoldsForAnnouncedAndStreamedBodies) {
  const std::string exact = std::to_string(kMaxIndexBytes);
  const std::string over = std::to_string(kMaxIndexBytes + 1);
  server.set_routes(R"({"/exact": {"body": "", "pad_to": )" + exact + R"(},
                        "/over": {"body": "", "pad_to": )" +
                    over + R"(},
                        "/exact-stream": {"body": "", "pad_to": )" +
                    exact + R"(, "no_length": true},
                        "/over-stream": {"body": "", "pad_to": )" +
                    over + R"(, "no_length": true},
                        "/announced": {"body": "{}", "announce": 20000000}})");
  // At exactly the cap both forms succeed, keeping the whole body, and the location is the URL
  // unchanged.
  for (const char* path : {"/exact", "/exact-stream"}) {
    auto r = fetch_url_capped(server.url(path), kMaxIndexBytes, client);
    ASSERT_TRUE(r) << path << ": " << r.error().message();
    EXPECT_EQ(r->bytes.size(), kMaxIndexBytes);
    EXPECT_EQ(r->location, server.url(path));
  }

  // Refused on the declared length alone: the message reports 20000000 although the body is "{}".
  auto announced = fetch_url_capped(server.url("/announced"), kMaxIndexBytes, client);
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error().message(), "index from " + server.url("/announced") +
                                             " is too large: 20000000 bytes exceeds the "
                                             "16777216-byte cap");
  auto over_announced = fetch_url_capped(server.url("/over"), kMaxIndexBytes, client);
  ASSERT_FALSE(over_announced);
  EXPECT_NE(over_announced.error().message().find(": 16777217 bytes"), std::string::npos);

  // Streamed: refused at the first chunk that crosses the cap; the size is what would be held.
  auto streamed = fetch_url_capped(server.url("/over-stream"), kMaxIndexBytes, client);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().kind(), IndexFetchError::Kind::IndexTooLarge);
  auto size = streamed.error().debug();
  EXPECT_NE(size.find("size: "), std::string::npos);
  // The size is parsed from the debug text, because the message pattern puts the cap right after
  // it. It exceeds the cap by at most one chunk, since libcurl passes at most CURL_MAX_WRITE_SIZE
  // bytes per write callback.
  std::uint64_t held = std::stoull(size.substr(size.find("size: ") + 6));
  EXPECT_GT(held, kMaxIndexBytes);
  EXPECT_LE(held, kMaxIndexBytes + CURL_MAX_WRITE_SIZE);
}

// Both a client error (404) and a server error (503) become Fetch with the HTTP error as cause. A
// 200 with an HTML body gets past the transfer and fails as InvalidJson.
TEST_F(HttpFetch, StatusAndBodyFaults) {
  server.set_routes(R"({"/404": {"status": 404}, "/503": {"status": 503},
                        "/html": {"body": "<html>not json</html>"}})");
  for (const char* path : {"/404", "/503"}) {
    auto r = fetch_index_at(server.url(path), client);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IndexFetchError::Kind::Fetch);
    EXPECT_TRUE(r.error().message().starts_with("failed to fetch index from " + server.url(path) +
                                                ": HTTP status "))
        << r.error().message();
    EXPECT_NE(r.error().source(), nullptr);
  }
  auto html = fetch_index_at(server.url("/html"), client);
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().kind(), IndexFetchError::Kind::InvalidJson);
  EXPECT_TRUE(html.error().message().starts_with("invalid index JSON from " + server.url("/html")));
}

// An HTTP reference is a base URL. Its trailing slashes are dropped and the index file name is
// appended, and the server sees exactly one request, for that path. The reference's id becomes
// source_id, and the priority is 0.
TEST_F(HttpFetch, ReferencesUseTheIndexTemplateOnTheirBase) {
  std::filesystem::create_directories(dir / "www" / "tep");
  write_file(dir / "www" / "tep" / "nix-package-index.v1.json", kSmallIndex);
  auto r = fetch_index_reference({"mirror", server.url("/tep///")}, client);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->source_id, "mirror");
  EXPECT_EQ(r->priority, 0u);
  EXPECT_EQ(r->index.packages.at(0).name, "pkg");
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/tep/nix-package-index.v1.json"});

  // A location that is not a URL is still templated and handed to the client. The Fetch message
  // names the composed URL.
  auto plain = load_index_reference("not a url", client);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind(), IndexFetchError::Kind::Fetch);
  EXPECT_TRUE(plain.error().message().starts_with(
      "failed to fetch index from not a url/nix-package-index.v1.json: "));
}

// An enabled server; the default priority of 7 lets the tests see the priority copied into the
// result.
ServerEntry server_entry(std::string id, ServerSource::Kind kind, std::string url,
                         std::uint32_t priority = 7) {
  ServerEntry s;
  s.id = std::move(id);
  s.source = {kind, std::move(url)};
  s.priority = priority;
  s.enabled = true;
  return s;
}

// An Index-kind server is fetched at its URL with no template. Its id and priority are carried
// over, and one DEBUG event names the server and the index's commit.
TEST_F(HttpFetch, IndexServerIsFetchedAtItsUrlAsGiven) {
  auto ok =
      fetch_server_index(server_entry("main", ServerSource::Kind::Index, server.url("/index.json")),
                         std::nullopt, client);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->source_id, "main");
  EXPECT_EQ(ok->priority, 7u);
  EXPECT_EQ(fetch_testing::take_events(),
            std::vector<std::string>{"DEBUG fetched index server_id=main commit=abc123"});

  // A failed Index-kind fetch stays a plain Fetch, not wrapped in a feed kind.
  auto missing =
      fetch_server_index(server_entry("main", ServerSource::Kind::Index, server.url("/nope.json")),
                         std::nullopt, client);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IndexFetchError::Kind::Fetch);
}

TEST_F(HttpFetch, FeedServerFaultsCarryTheServerAndFirmware) {
  const std::string index_url = server.url("/index.json");
  // Firmware 1.0 resolves to a good index, 2.0 to a missing one, 3.0 has no index_url, and 4.0
  // names a local file.
  write_file(dir / "www" / "feed.json",
             feed_json({{"1.0", index_url},
                        {"2.0", server.url("/gone.json")},
                        {"3.0", ""},
                        {"4.0", "file://" + (dir / "local.json").string()}}));
  write_file(dir / "www" / "dup.json", feed_json({{"1.0", index_url}, {"1.0", index_url}}));
  write_file(dir / "www" / "bad.json", "{\"version\": 1");
  write_file(dir / "www" / "v2.json", "{\"version\": 2, \"entries\": []}");
  write_file(dir / "local.json", kSmallIndex);
  const std::string feed = server.url("/feed.json");

  auto ok = fetch_server_index(server_entry("f", ServerSource::Kind::Feed, feed), "1.0", client);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->index.packages.size(), 1u);

  struct Row {
    std::string url;
    std::optional<std::string> firmware;
    IndexFetchError::Kind kind;
    std::string message;
  };
  const Row rows[] = {
      {feed, std::nullopt, IndexFetchError::Kind::MissingFirmwareScope,
       "server 'f' links a package feed but no firmware scope is available"},
      {feed, "9.9", IndexFetchError::Kind::FeedResolution,
       "server 'f': package feed does not serve firmware '9.9': no package feed entry for ORV "
       "version '9.9' at " +
           feed},
      {feed, "3.0", IndexFetchError::Kind::FeedResolution,
       "server 'f': package feed does not serve firmware '3.0': package feed entry for ORV "
       "version '3.0' at " +
           feed + " has no index_url"},
      {server.url("/dup.json"), "1.0", IndexFetchError::Kind::FeedResolution,
       "server 'f': package feed does not serve firmware '1.0': duplicate package feed entries "
       "for ORV version '1.0' at " +
           server.url("/dup.json")},
      {server.url("/v2.json"), "1.0", IndexFetchError::Kind::FeedResolution,
       "server 'f': package feed does not serve firmware '1.0': unsupported package feed "
       "version 2 at " +
           server.url("/v2.json") + " (expected 1)"},
      {feed, "2.0", IndexFetchError::Kind::FeedFetch,
       "server 'f': package feed fetch for firmware '2.0' failed: failed to fetch index from " +
           server.url("/gone.json") + ": HTTP status 404 (client error)"},
      {server.url("/no-feed.json"), "1.0", IndexFetchError::Kind::FeedFetch,
       "server 'f': package feed fetch for firmware '1.0' failed: failed to fetch index from " +
           server.url("/no-feed.json") + ": HTTP status 404 (client error)"},
      // A remote feed may not send the device to its own files.
      {feed, "4.0", IndexFetchError::Kind::FeedFetch,
       "server 'f': package feed fetch for firmware '4.0' failed: failed to fetch index from "
       "file://" +
           (dir / "local.json").string() +
           ": a package feed fetched over HTTP(S) may only name an HTTP(S) index"},
  };
  for (const Row& row : rows) {
    // Every row uses the same server id "f", so each message differs only by the feed URL and
    // firmware.
    auto r = fetch_server_index(server_entry("f", ServerSource::Kind::Feed, row.url), row.firmware,
                                client);
    ASSERT_FALSE(r) << row.message;
    EXPECT_EQ(r.error().kind(), row.kind) << r.error().debug();
    EXPECT_EQ(r.error().message(), row.message);
  }

  // Bad feed JSON is a FeedFetch whose cause is an InvalidFeedJson, as the nested debug text
  // shows.
  auto bad = fetch_server_index(
      server_entry("f", ServerSource::Kind::Feed, server.url("/bad.json")), "1.0", client);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(
      bad.error().debug().starts_with("FeedFetch { server_id: \"f\", firmware: \"1.0\", "
                                      "source: InvalidFeedJson { url: \""))
      << bad.error().debug();
  EXPECT_TRUE(bad.error().message().starts_with(
      "server 'f': package feed fetch for firmware '1.0' failed: package feed at " +
      server.url("/bad.json") + " is invalid JSON: "));

  // A feed read from a local file may name a local index.
  write_file(dir / "local-feed.json",
             feed_json({{"1.0", "file://" + (dir / "local.json").string()}}));
  // The same local index that row 4.0 refuses is accepted here, because the feed itself came from
  // a file.
  auto local = fetch_server_index(
      server_entry("f", ServerSource::Kind::Feed, "file://" + (dir / "local-feed.json").string()),
      "1.0", client);
  EXPECT_TRUE(local) << local.error().message();
}

// In the debug text, fields appear in the order of the row's names, strings quoted, numbers bare,
// and the cause nested last as its own variant. source() returns the inner error unchanged.
TEST(FetchErrors, DebugShowsTheVariantFieldsInOrder) {
  auto inner = IndexFetchError(IndexFetchError::Kind::FileNotFound, {"/x"});
  EXPECT_EQ(
      IndexFetchError(IndexFetchError::Kind::FeedFetch, {"s", "1"}, platform::share(inner)).debug(),
      "FeedFetch { server_id: \"s\", firmware: \"1\", source: FileNotFound { path: \"/x\" } }");
  EXPECT_EQ(IndexFetchError(IndexFetchError::Kind::TooManyIndexes, {platform::Field::number(256)})
                .message(),
            "federated index walk exceeded the 256-index cap");
  // Three fields go in, but only the two named ones show in the debug form; the third is
  // message-only.
  EXPECT_EQ(IndexFetchError(IndexFetchError::Kind::IndexTooLarge,
                            {"u", platform::Field::number(5), std::to_string(kMaxIndexBytes)})
                .debug(),
            "IndexTooLarge { location: \"u\", size: 5 }");
  EXPECT_EQ(IndexFetchError(IndexFetchError::Kind::FeedFetch, {"s", "1"}, platform::share(inner))
                .source()
                ->message(),
            "index file not found: /x");
}

}  // namespace
}  // namespace tep_nix
