/*
 * Exercises the upgrade resolution stage against a local HTTP test server and temporary files:
 * --index parsing, the firmware-version and pending-install readers, and resolve_upgrade_sources
 * from start to end. The UpgradeSources fixture points the options at a registry file and a
 * firmware path inside a temporary directory, and serves index and feed documents from its "www"
 * subdirectory. Each case checks one or more of these: the candidate set, the order of the
 * requests, the error text, the captured log events, or the request targets the server recorded.
 * Srv rows become registry JSON through registry_json, and sources_of flattens candidates so their
 * order is compared too.
 */
#include "tep-nix/src/index/upgrade_sources.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/http/testing/test_server.hpp"
#include "tep-nix/src/index/fetch_test_support.hpp"
#include "tep-nix/src/index/pending_install.hpp"
#include "tests/support/temp_dir.hpp"

namespace tep_nix {
namespace {

using fetch_testing::feed_json;
using fetch_testing::index_json;
using fetch_testing::Pkg;
using http_testing::ServerConfig;
using http_testing::TestServer;
using test_support::write_file;

TEST(IndexReferences, IdsComeFromAShortPrefixOnly) {
  auto refs = index_references({"mirror=https://m/tep", "https://h/x?a=b", "=https://h",
                                "a/b=https://h", "ftp:x=y", "empty=", "https://plain"});
  std::vector<IndexReference> expected{
      {"mirror", "https://m/tep"},   {"custom-1", "https://h/x?a=b"}, {"custom-2", "=https://h"},
      {"custom-3", "a/b=https://h"}, {"custom-4", "ftp:x=y"},         {"empty", ""},
      {"custom-6", "https://plain"}};
  EXPECT_EQ(refs, expected);
}

TEST(FirmwareVersion, TrimmedAndCheckedForUtf8) {
  test_support::TempDir dir;
  struct Row {
    std::string content;
    std::string version;
  };
  // The same file is rewritten for every row. An empty file is an empty version, not an error, and
  // the third row shows bytes and white space stripped from both ends down to "v1".
  for (const Row& r :
       {Row{"2024.05.1\n", "2024.05.1"}, Row{"", ""}, Row{"\xC2\xA0 v1 \t\r\n", "v1"}}) {
    write_file(dir / "v", r.content);
    auto read = read_firmware_version(dir / "v");
    ASSERT_TRUE(read) << read.error()->message();
    EXPECT_EQ(*read, r.version);
  }
  // Content that is not UTF-8 fails with only the wrapper text in message(); the cause hangs off
  // source() rather than being appended.
  write_file(dir / "bad", "v\xff");
  auto bad = read_firmware_version(dir / "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error()->message(), "failed to read ORV version from " + (dir / "bad").string());
  EXPECT_NE(bad.error()->source(), nullptr);

  // A missing file is an I/O failure, not a refusal. render_colon_chain joins the wrapper and the
  // OS error with ": ", and refused_local_file stays false.
  auto missing = read_firmware_version(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(platform::render_colon_chain(*missing.error()),
            "failed to read ORV version from " + (dir / "missing").string() +
                ": No such file or directory (os error 2)");
  EXPECT_FALSE(refused_local_file(*missing.error()));
}

// What is there but is no file to read is told apart from a file that cannot be read.
TEST(FirmwareVersion, ADeviceOrAFileTooLargeIsRefused) {
  test_support::TempDir dir;
  write_file(dir / "large", std::string(4097, 'v'));
  write_file(dir / "largest", std::string(4096, 'v'));
  const std::pair<std::string, std::string> rows[] = {
      {"/dev/zero", "not a regular file"},
      {dir.path().string(), "not a regular file"},
      {(dir / "large").string(), "too large: 4097 bytes exceeds the 4096-byte cap"},
  };
  for (const auto& [path, text] : rows) {
    auto read = read_firmware_version(path);
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(platform::render_colon_chain(*read.error()),
              "failed to read ORV version from " + path + ": " + text);
    EXPECT_TRUE(refused_local_file(*read.error())) << path;
  }
  auto largest = read_firmware_version(dir / "largest");
  ASSERT_TRUE(largest) << largest.error()->message();
  EXPECT_EQ(largest->size(), 4096u);
}

// parse_pending_install keeps duplicates in order. An absent or null "install" gives no names, and
// a top-level array whose one element is the name list is accepted as well. The rejected inputs
// are a duplicate key, a string instead of a list, a non-string element, trailing text and a bare
// string. All of them are Kind::Parse with the same prefix.
TEST(PendingInstallFile, ReadsNamesAndRefusesMalformedFiles) {
  struct Row {
    const char* text;
    std::vector<std::string> names;
  };
  for (const Row& r : {Row{R"({"install": ["a", "b", "a"]})", {"a", "b", "a"}},
                       Row{R"({"other": 1})", {}}, Row{R"({"install": null})", {}},
                       Row{R"([["x"]])", {"x"}}, Row{" {\"install\": []} \n", {}}}) {
    auto p = parse_pending_install(r.text);
    ASSERT_TRUE(p) << r.text << ": " << p.error().message();
    EXPECT_EQ(p->install, r.names) << r.text;
  }
  for (const char* bad : {R"({"install": ["a"], "install": ["b"]})", R"({"install": "a"})",
                          R"({"install": [1]})", R"({"install": []} x)", R"("install")"}) {
    auto p = parse_pending_install(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().kind(), PendingInstallError::Kind::Parse);
    EXPECT_TRUE(p.error().message().starts_with("parsing pending-install file: ")) << bad;
  }
  // A non-record JSON value is rejected with a message that names the expected PendingInstall
  // struct.
  auto not_record = parse_pending_install("true");
  EXPECT_NE(not_record.error().message().find("struct PendingInstall"), std::string::npos)
      << not_record.error().message();

  // A missing file takes the I/O path instead of Parse: a "reading" prefix, and a debug form
  // starting with "Io(".
  auto missing = read_pending_install("/nonexistent/pending.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "reading pending-install file: No such file or directory (os error 2)");
  EXPECT_TRUE(missing.error().debug().starts_with("Io(")) << missing.error().debug();
}

// One registry server row. feed switches the JSON key from "index_url" to "feed_url", and the
// defaults give an enabled, required index server at priority 0.
struct Srv {
  std::string id;
  std::string url;
  std::uint32_t priority = 0;
  bool required = true;
  bool feed = false;
  bool enabled = true;
};

// Every registry gets the same factory entry ahead of the given servers. Ids and URLs are pasted
// in without escaping, so they must not contain quotes or backslashes.
std::string registry_json(const std::vector<Srv>& servers) {
  std::string out = R"({"factory": {"id": "factory", "base_url": "https://f", "known_public_key":
                        "f:AAAA", "priority": 0, "enabled": true}, "servers": [)";
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const Srv& s = servers[i];
    out += std::string(i ? "," : "") + "{\"id\":\"" + s.id + "\",\"" +
           (s.feed ? "feed_url" : "index_url") + "\":\"" + s.url +
           "\",\"known_public_key\":\"k:AAAA\",\"priority\":" + std::to_string(s.priority) +
           ",\"enabled\":" + (s.enabled ? "true" : "false") +
           ",\"required\":" + (s.required ? "true" : "false") + "}";
  }
  return out + "]}";
}

// Keeps the order of CandidateSet::all(), so comparisons against these strings also check the
// merge order.
std::vector<std::string> sources_of(const CandidateSet& set) {
  std::vector<std::string> out;
  for (const auto& c : set.all()) out.push_back(c.source_id + ":" + c.name);
  return out;
}

class UpgradeSources : public ::testing::Test {
 protected:
  // dir is declared before server because the server's root lies under dir. Members are destroyed
  // in reverse order, so the server stops before the directory is removed.
  test_support::TempDir dir;
  TestServer server{ServerConfig{dir / "www"}};
  UpgradeSourceOptions options;

  // Proxy variables are cleared so requests to the local server go direct. take_events drains
  // events left by earlier tests, so each case sees only its own log.
  void SetUp() override {
    fetch_testing::clear_proxy_environment();
    fetch_testing::take_events();
    options.servers_config = dir / "servers.json";
    options.firmware_version_path = dir / "orv_version";
    // This shortens the per-request total timeout from the 30-second kHttpTimeout default.
    options.http.total_timeout = std::chrono::seconds(20);
  }

  // An index served at `path` (a document URL) offering `packages`.
  std::string serve(const std::string& path, const std::vector<Pkg>& packages,
                    const std::vector<std::string>& children = {}) {
    std::filesystem::path file = dir / "www" / path.substr(1);
    std::filesystem::create_directories(file.parent_path());
    write_file(file, index_json(packages, children));
    return server.url(path);
  }
  // An index served under the base `base` (its document at the template path).
  std::string serve_base(const std::string& base, const std::vector<Pkg>& packages,
                         const std::vector<std::string>& children = {}) {
    // The document goes under base at the fixed index file name, but the base URL is returned.
    // Bases passed as references or children are expanded to that document, as the recorded
    // targets show.
    serve(base + "/nix-package-index.v1.json", packages, children);
    return server.url(base);
  }
  void registry(const std::vector<Srv>& servers) {
    write_file(dir / "servers.json", registry_json(servers));
  }
  // "(no error)" stands in for success so EXPECT_EQ prints a readable mismatch instead of failing
  // on a missing error.
  std::string run_error() {
    auto r = resolve_upgrade_sources(options);
    if (r) return "(no error)";
    return r.error()->message();
  }
};

// The only server is disabled, and no --index is given, so nothing is left to fetch with or
// without only_indexes. Once servers.json is gone, the registry's own error comes first, because
// default_servers_config is unset here. No request is sent in any of the three runs.
TEST_F(UpgradeSources, NothingToFetchIsAnError) {
  registry({{"off", server.url("/x.json"), 0, true, false, false}});
  const std::string none =
      "no upgrade index configured: add a server to servers.json or pass --index <url>";
  EXPECT_EQ(run_error(), none);
  options.only_indexes = true;
  EXPECT_EQ(run_error(), none);
  std::filesystem::remove(dir / "servers.json");
  options.only_indexes = false;
  EXPECT_TRUE(run_error().starts_with("no servers configuration available")) << run_error();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpgradeSources, OnlyIndexesLoadsTheReferencesAloneOneByOne) {
  // The broken registry proves that only_indexes never parses servers.json; the last assertion
  // also checks that the file is left unchanged.
  write_file(dir / "servers.json", "{broken");
  write_file(dir / "local.json",
             index_json({{"p", "1.0.0", "/nix/store/p"}}, {"http://127.0.0.1:1/child"}));
  options.only_indexes = true;
  for (int i = 0; i < 300; ++i) options.index.push_back("file://" + (dir / "local.json").string());
  // All 300 references load although each names an unreachable child and their count exceeds 256.
  // So in this mode neither the cap nor the child walk stops the run.
  auto r = resolve_upgrade_sources(options);
  ASSERT_TRUE(r) << r.error()->message();
  EXPECT_EQ(r->candidates.size(), 300u);
  // Position 299 counting from zero; references carry priority 0.
  EXPECT_EQ(r->candidates.all().back().source_id, "custom-299");
  EXPECT_EQ(r->candidates.all().back().priority, 0u);
  EXPECT_EQ(test_support::read_file(dir / "servers.json"), "{broken") << "registry not touched";

  // The references load in order, one at a time. After "/missing" fails, "/c" is never requested,
  // and even the failing base gets the document path appended.
  options.index = {"a=" + serve_base("/a", {}), "b=" + server.url("/missing"),
                   "c=" + serve_base("/c", {})};
  server.clear_log();
  EXPECT_TRUE(run_error().starts_with("failed to fetch index from " + server.url("/missing")))
      << run_error();
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/a/nix-package-index.v1.json",
                                                        "/missing/nix-package-index.v1.json"}));
}

TEST_F(UpgradeSources, FirmwareFileIsReadOnlyForFeedServers) {
  const std::string index_url = serve("/i.json", {{"p", "1.0.0", "/nix/store/p"}});
  write_file(dir / "www" / "feed.json", feed_json({{"7.1", index_url}}));
  registry({{"idx", index_url}});
  // With no feed server the firmware file is not needed, so its absence does not fail the run.
  EXPECT_TRUE(resolve_upgrade_sources(options)) << "no feed: the missing file is not read";

  registry({{"idx", index_url}, {"fd", server.url("/feed.json"), 0, true, true}});
  EXPECT_EQ(run_error(), "failed to read ORV version from " + (dir / "orv_version").string());

  // Here the feed's "7.1" entry points at idx's own document, yet both servers contribute a
  // candidate under their own ids, idx first.
  write_file(dir / "orv_version", "7.1\n");
  auto r = resolve_upgrade_sources(options);
  ASSERT_TRUE(r) << r.error()->message();
  EXPECT_EQ(sources_of(r->candidates), (std::vector<std::string>{"idx:p", "fd:p"}));

  options.firmware = "9.0";  // the option wins over the file
  EXPECT_EQ(run_error(),
            "server 'fd': package feed does not serve firmware '9.0': no package feed entry for "
            "ORV version '9.0' at " +
                server.url("/feed.json"));
}

TEST_F(UpgradeSources, RequiredAndOptionalServers) {
  const std::string good = serve("/good.json", {{"p", "1.0.0", "/nix/store/p"}});
  const std::string bad1 = server.url("/bad1.json"), bad2 = server.url("/bad2.json");
  auto fetch_error = [](const std::string& url) {
    return "failed to fetch index from " + url + ": HTTP status 404 (client error)";
  };

  // Two optional failures, nothing else: the lower priority value decides, after both warn.
  registry({{"o2", bad2, 5, false}, {"o1", bad1, 3, false}});
  EXPECT_EQ(run_error(), fetch_error(bad1));
  EXPECT_EQ(fetch_testing::take_events(),
            (std::vector<std::string>{"WARN optional server index fetch failed, degrading error=" +
                                          fetch_error(bad1) + " server_id=o1",
                                      "WARN optional server index fetch failed, degrading error=" +
                                          fetch_error(bad2) + " server_id=o2"}));

  // The same with a reference that loads: the run goes on with it.
  options.index = {"ref=" + serve_base("/ref", {{"q", "1.0.0", "/nix/store/q"}})};
  auto with_ref = resolve_upgrade_sources(options);
  ASSERT_TRUE(with_ref) << with_ref.error()->message();
  EXPECT_EQ(sources_of(with_ref->candidates), std::vector<std::string>{"ref:q"});
  options.index.clear();

  // A required failure ends the run even when every other server succeeded; the first one in
  // priority order decides.
  registry({{"ok", good, 0}, {"r2", bad2, 9, true}, {"r1", bad1, 8, true}, {"o", bad1, 1, false}});
  EXPECT_EQ(run_error(), fetch_error(bad1));
  registry({{"ok", good, 0}, {"o", bad1, 1, false}});
  EXPECT_TRUE(resolve_upgrade_sources(options));

  // Every reference must load.
  options.index = {serve_base("/fine", {}), server.url("/nothing")};
  EXPECT_EQ(run_error(), fetch_error(server.url("/nothing/nix-package-index.v1.json")));
}

// 250 servers plus 7 references make 257 roots. That is one over the cap, so the run fails before
// any request is sent.
TEST_F(UpgradeSources, CapOnServersAndReferencesComesBeforeAnyRequest) {
  std::vector<Srv> servers;
  for (int i = 0; i < 250; ++i)
    servers.push_back({"s" + std::to_string(i), server.url("/s" + std::to_string(i) + ".json")});
  registry(servers);
  for (int i = 0; i < 7; ++i) options.index.push_back(server.url("/r" + std::to_string(i)));
  EXPECT_EQ(run_error(), "federated index walk exceeded the 256-index cap");
  EXPECT_TRUE(server.requests().empty());

  // 256 is allowed: every server and reference is asked (all at once).
  options.index.pop_back();
  for (int i = 0; i < 250; ++i) serve("/s" + std::to_string(i) + ".json", {});
  for (int i = 0; i < 6; ++i) serve_base("/r" + std::to_string(i), {});
  auto r = resolve_upgrade_sources(options);
  ASSERT_TRUE(r) << r.error()->message();
  EXPECT_EQ(server.requests().size(), 256u);
}

// Each slot stays taken through a server's feed and its index. 17 targets are 8 feeds, 8 indexes
// and "last".
TEST_F(UpgradeSources, AtMostEightFetchesAreInFlight) {
  // Eight feed servers whose feeds answer late hold every slot; the ninth server is asked only
  // once one of them has finished its feed and its index.
  options.firmware = "7.1";
  std::vector<Srv> servers;
  std::string routes;
  for (int i = 0; i < 8; ++i) {
    const std::string n = std::to_string(i);
    const std::string index_url =
        serve("/index" + n + ".json", {{"p" + n, "1.0.0", "/nix/store/p"}});
    write_file(dir / "www" / ("feed" + n + ".json"), feed_json({{"7.1", index_url}}));
    routes += std::string(i ? "," : "") + "\"/feed" + n + ".json\": {\"delay\": 1}";
    servers.push_back({"f" + n, server.url("/feed" + n + ".json"), 0, true, true});
  }
  servers.push_back({"last", serve("/last.json", {{"q", "1.0.0", "/nix/store/q"}}), 1});
  server.set_routes("{" + routes + "}");
  registry(servers);

  auto r = resolve_upgrade_sources(options);
  ASSERT_TRUE(r) << r.error()->message();
  EXPECT_EQ(r->candidates.size(), 9u);
  std::vector<std::string> targets = server.targets();
  ASSERT_EQ(targets.size(), 17u);
  // The first eight targets are the delayed feeds in any order. The ninth is already an index,
  // which shows "last" waited until a slot freed.
  std::vector<std::string> first(targets.begin(), targets.begin() + 8);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first,
            (std::vector<std::string>{"/feed0.json", "/feed1.json", "/feed2.json", "/feed3.json",
                                      "/feed4.json", "/feed5.json", "/feed6.json", "/feed7.json"}));
  EXPECT_TRUE(targets[8].starts_with("/index")) << targets[8];
  EXPECT_NE(std::find(targets.begin() + 9, targets.end(), "/last.json"), targets.end());
}

TEST_F(UpgradeSources, FederatedWalkLoadsEachChildOnceBreadthFirst) {
  const std::string c1 = serve_base("/c1", {{"p", "1.0.0", "/nix/store/c1"}},
                                    {server.url("/c3"), server.url("/c2/"), server.url("/c4")});
  const std::string c2 =
      serve_base("/c2", {{"p", "1.0.0", "/nix/store/c2"}}, {server.url("/c1//")});
  const std::string c3 = serve_base("/c3", {{"p", "1.0.0", "/nix/store/c3"}});
  const std::string ref = serve_base("/ref", {{"p", "1.0.0", "/nix/store/ref"}}, {c1});
  const std::string root =
      serve("/root.json", {{"p", "1.0.0", "/nix/store/root"}},
            {c1, c2 + "/", ref, "file://" + (dir / "www" / "root.json").string(),
             "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/c3", c1});
  registry({{"main", root, 4}});
  options.index = {"mirror=" + ref};

  auto r = resolve_upgrade_sources(options);
  ASSERT_TRUE(r) << r.error()->message();
  // Each index once, breadth first; the reference itself is not loaded again as a child.
  EXPECT_EQ(
      server.targets(),
      (std::vector<std::string>{"/root.json", "/ref/nix-package-index.v1.json",
                                "/c1/nix-package-index.v1.json", "/c2/nix-package-index.v1.json",
                                "/c3/nix-package-index.v1.json", "/c4/nix-package-index.v1.json"}));
  // Children carry the source id and priority of the root that found them.
  std::vector<std::string> got;
  // c1 is reached from root before ref's copy, so c1, c2 and c3 all carry main/4. The 404 on c4
  // leaves no candidate and no error.
  for (const auto& c : r->candidates.all())
    got.push_back(c.source_id + "/" + std::to_string(c.priority) + ":" + c.store_path);
  EXPECT_EQ(got, (std::vector<std::string>{"main/4:/nix/store/root", "mirror/0:/nix/store/ref",
                                           "main/4:/nix/store/c1", "main/4:/nix/store/c2",
                                           "main/4:/nix/store/c3"}));
  auto events = fetch_testing::take_events();
  std::vector<std::string> warnings;
  std::copy_if(events.begin(), events.end(), std::back_inserter(warnings),
               [](const std::string& e) { return e.starts_with("WARN"); });
  // Children with the file scheme or an upper-case "HTTP" are skipped with a warning, and a
  // failing child only warns. Every warning names the root server that found the child.
  EXPECT_EQ(
      warnings,
      (std::vector<std::string>{
          "WARN federated child index has unsupported scheme, skipping base_url=file://" +
              (dir / "www" / "root.json").string() + " server_id=main",
          "WARN federated child index has unsupported scheme, skipping base_url=HTTP://127.0.0.1:" +
              std::to_string(server.port()) + "/c3 server_id=main",
          "WARN federated index fetch failed, skipping error=failed to fetch index from " +
              server.url("/c4/nix-package-index.v1.json") +
              ": HTTP status 404 (client error) server_id=main"}));
  EXPECT_NE(
      std::find(events.begin(), events.end(),
                "DEBUG fetched federated index url=" + server.url("/c1/nix-package-index.v1.json") +
                    " server_id=main commit=none"),
      events.end());
}

// idx's child "/s" is its own base, and "/f/" is the base of the index the feed named. Both
// resolve to documents already loaded as roots, so only three requests are made.
TEST_F(UpgradeSources, FederatedWalkKnowsTheRootsByTheirDocumentUrls) {
  // Children that name, by base URL, the index of a registry server and the index that a
  // feed-linked server's feed named: both were loaded as roots already.
  const std::string idx =
      serve_base("/s", {{"p", "1.0.0", "/nix/store/p"}}, {server.url("/s"), server.url("/f/")}) +
      "/nix-package-index.v1.json";
  const std::string feed_index =
      serve_base("/f", {{"q", "1.0.0", "/nix/store/q"}}) + "/nix-package-index.v1.json";
  write_file(dir / "www" / "feed.json", feed_json({{"7.1", feed_index}}));
  registry({{"idx", idx}, {"fd", server.url("/feed.json"), 1, true, true}});
  options.firmware = "7.1";

  auto r = resolve_upgrade_sources(options);
  ASSERT_TRUE(r) << r.error()->message();
  EXPECT_EQ(sources_of(r->candidates), (std::vector<std::string>{"idx:p", "fd:q"}));
  auto targets = server.targets();
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"/f/nix-package-index.v1.json", "/feed.json",
                                               "/s/nix-package-index.v1.json"}));
}

// Texts that the URL parser serializes alike name one index: it is fetched once, whether a
// registry server, a reference, a feed or another index named it first.
TEST_F(UpgradeSources, FederatedWalkKnowsAnIndexByItsSerializedUrl) {
  // The roots use an upper-case scheme, a "/./" segment and "http:/" with one slash. The children
  // name /s, /./r, /c/./, /x/../c and /f. After serialization these reduce to five distinct
  // documents, and both spellings of c collapse into one request.
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  serve_base("/r", {{"r", "1.0.0", "/nix/store/r"}});
  serve_base("/c", {{"c", "1.0.0", "/nix/store/c"}});
  serve_base("/f", {{"f", "1.0.0", "/nix/store/f"}});
  serve_base("/s", {{"s", "1.0.0", "/nix/store/s"}},
             {"http://" + host + "/s", "http://" + host + "/./r", "http://" + host + "/c/./",
              "http://" + host + "/x/../c", "http://" + host + "/f"});
  write_file(dir / "www" / "feed.json",
             feed_json({{"7.1", "HTTP://" + host + "/f/./nix-package-index.v1.json"}}));
  registry({{"main", "HTTP://" + host + "/s/nix-package-index.v1.json"},
            {"fd", server.url("/feed.json"), 1, true, true}});
  options.index = {"mirror=http:/" + host + "/r"};
  options.firmware = "7.1";

  auto r = resolve_upgrade_sources(options);
  ASSERT_TRUE(r) << r.error()->message();
  // The servers' documents come in any order; the reference after them, the child last.
  auto targets = server.targets();
  ASSERT_GE(targets.size(), 3u);
  // Only the first three targets (the feed and the two server documents) are sorted, because they
  // are fetched concurrently. The reference follows them, and the lone new child comes last.
  std::sort(targets.begin(), targets.begin() + 3);
  EXPECT_EQ(targets,
            (std::vector<std::string>{
                "/f/nix-package-index.v1.json", "/feed.json", "/s/nix-package-index.v1.json",
                "/r/nix-package-index.v1.json", "/c/nix-package-index.v1.json"}));
}

TEST_F(UpgradeSources, FederatedWalkStopsAtTheCap) {
  // A chain: each index names the next one.
  for (int i = 0; i < 260; ++i)
    serve_base("/c" + std::to_string(i), {}, {server.url("/c" + std::to_string(i + 1))});
  options.index = {server.url("/c0")};
  registry({});
  EXPECT_EQ(run_error(), "federated index walk exceeded the 256-index cap");
  // The reference and 255 children are loaded; the 257th index is counted, never asked for.
  auto targets = server.targets();
  // The reference c0 plus children c1 to c255 make 256 requests. c256 is discovered and counted as
  // the 257th, which fails the run without a request.
  EXPECT_EQ(targets.size(), 256u);
  EXPECT_EQ(targets.back(), "/c255/nix-package-index.v1.json");
}

TEST_F(UpgradeSources, RequestsComeFromOptionsThenThePendingFileAfterEveryFetch) {
  const std::string index =
      serve("/i.json", {{"a", "1.0.0", "/nix/store/a"}, {"b", "2.0.0", "/nix/store/b"}});
  registry({{"main", index}});
  options.install = {"b"};
  options.install_from = dir / "pending.json";
  // The pending file is read only after the fetches: /i.json was requested although the missing
  // file then ends the run.
  EXPECT_EQ(run_error(), "reading pending-install file: No such file or directory (os error 2)");
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/i.json"});

  write_file(dir / "pending.json", R"({"install": ["a", "b"]})");
  auto r = resolve_upgrade_sources(options);
  ASSERT_TRUE(r) << r.error()->message();
  std::vector<std::string> names;
  for (const auto& q : r->requests)
    names.push_back(q.name + "@" + q.version + "<" + q.installed_from);
  // Names from options.install come first, then the file's, with duplicates kept: b, a, b. Each
  // request gets the one matching candidate's version and source id.
  EXPECT_EQ(names, (std::vector<std::string>{"b@2.0.0<main", "a@1.0.0<main", "b@2.0.0<main"}));

  write_file(dir / "pending.json", R"({"install": ["zzz"]})");
  // An unknown name fails selection after a successful fetch, with the same text a PackageNotFound
  // SelectionError builds.
  EXPECT_EQ(run_error(), SelectionError(SelectionError::Kind::PackageNotFound, {"zzz"}).message());

  // With no names from either place, resolution still succeeds and returns an empty request list.
  options.install_from.reset();
  options.install.clear();
  auto none = resolve_upgrade_sources(options);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->requests.empty());
}

}  // namespace
}  // namespace tep_nix
