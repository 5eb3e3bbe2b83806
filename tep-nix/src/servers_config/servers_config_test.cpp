/*
 * Tests the URL rules, document reading and writing, loading with its fallback and quarantine, and
 * the edit lock. Parsing tests feed literal documents and compare whole messages or their starts.
 * Loading tests work in temporary directories and check the files left behind and the captured log
 * lines. One test forks a child into a private mount namespace to make a rename fail, and the last
 * runs several threads that edit under the lock.
 */
#include "tep-nix/src/servers_config/servers_config.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tests/support/log_capture.hpp"
#include "tep-nix/src/fs_sync/durable.hpp"
#include "tests/support/temp_dir.hpp"

namespace tep_nix {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;


// A valid document that also uses the lenient rules: unknown keys at the top and in the factory, a
// null feed_url counted as absent, the largest 32-bit priority, and "required" both absent and
// false.
const char* kValid = R"({
  "factory": {"id": "factory", "base_url": "https://f.example", "known_public_key": "f:AAAA",
              "priority": 0, "enabled": true, "extra": [1, 2]},
  "servers": [
    {"id": "a", "feed_url": "https://a.example/feed.json", "known_public_key": "a:AAAA",
     "priority": 10, "enabled": true},
    {"id": "b", "index_url": "file:///srv/index.json", "feed_url": null, "known_public_key": "b:AAAA",
     "priority": 4294967295, "enabled": false, "required": false}
  ],
  "unknown": {"ignored": true}
})";

// Builds a document with one server "s" whose fields stop after enabled. The argument is appended
// as is, so callers begin it with a comma.
std::string with_server(std::string_view server_fields) {
  return R"({"factory": {"id": "factory", "base_url": "u", "known_public_key": "k", "priority": 0, "enabled": true},
             "servers": [{"id": "s", "known_public_key": "k", "priority": 1, "enabled": true)" +
         std::string(server_fields) + "}]}";
}

// Each row pairs a URL with the exact message expected, or with nullptr when it must be accepted;
// the name is always "feed_url".
TEST(ValidateSourceUrl, Rules) {
  struct Row {
    const char* url;
    const char* error;  // nullptr: accepted
  } rows[] = {
      {"https://a.example/x.json", nullptr},
      {"HTTPS://a.example/x.json", nullptr},
      {"http://10.0.0.1:8080/i", nullptr},
      {"file:///srv/index.json", nullptr},
      {"/srv/index.json",
       "feed_url '/srv/index.json' is not an absolute http(s):// or file:// URL: relative URL "
       "without a base"},
      {"1http://x", "feed_url '1http://x' is not an absolute http(s):// or file:// URL: relative "
                    "URL without a base"},
      {"http://999.1.1.1/",
       "feed_url 'http://999.1.1.1/' is not an absolute http(s):// or file:// URL: invalid IPv4 "
       "address"},
      {"http://1.2.3.4.5/",
       "feed_url 'http://1.2.3.4.5/' is not an absolute http(s):// or file:// URL: invalid IPv4 "
       "address"},
      // The Standard's serialization is what the fetcher gets: "http://a.example/x".
      {"http:/a.example/x", nullptr},
      // Every other scheme, opaque URLs included, is an unsupported one.
      {"mailto:a@b", "feed_url 'mailto:a@b' has unsupported scheme 'mailto' (expected http, "
                     "https, or file)"},
      {"urn:isbn:1",
       "feed_url 'urn:isbn:1' has unsupported scheme 'urn' (expected http, https, or file)"},
      {"data:text/plain,x", "feed_url 'data:text/plain,x' has unsupported scheme 'data' "
                            "(expected http, https, or file)"},
      {"ftp://mirror/x",
       "feed_url 'ftp://mirror/x' has unsupported scheme 'ftp' (expected http, https, or file)"},
      {"file://host/srv/x", "feed_url 'file://host/srv/x' must be an absolute file:///\u2026 path"},
      // What the fetcher would read differently from what the parser reads is refused.
      {"file://localhost/srv/x",
       "feed_url 'file://localhost/srv/x' must be an absolute file:///\u2026 path"},
      {"file:/srv/x", "feed_url 'file:/srv/x' must be an absolute file:///\u2026 path"},
      {"FILE:///srv/x", "feed_url 'FILE:///srv/x' must be an absolute file:///\u2026 path"},
      {"file:///srv/a%20b", "feed_url 'file:///srv/a%20b' must be an absolute file:///\u2026 path"},
      {"file:///srv/x?y", "feed_url 'file:///srv/x?y' must be an absolute file:///\u2026 path"},
      {"file:///srv/x#y", "feed_url 'file:///srv/x#y' must be an absolute file:///\u2026 path"},
      // The fetcher opens "/srv/a b", the file the parser's "/srv/a%20b" names.
      {"file:///srv/a b", nullptr},
      // Files other than the one the parser names.
      {"file:///srv/a\tb", "feed_url 'file:///srv/a\tb' must be an absolute file:///\u2026 path"},
      {"file:///srv/../x", "feed_url 'file:///srv/../x' must be an absolute file:///\u2026 path"},
      {"file:///srv/./x", "feed_url 'file:///srv/./x' must be an absolute file:///\u2026 path"},
      {"file:///srv\\x", "feed_url 'file:///srv\\x' must be an absolute file:///\u2026 path"},
  };
  for (const auto& r : rows) {
    auto ok = validate_source_url("feed_url", r.url);
    if (r.error) {
      ASSERT_FALSE(ok) << r.url;
      EXPECT_EQ(ok.error(), r.error);
    } else {
      // The streamed ok.error() is evaluated only when the expectation fails, that is, only when
      // ok holds an error.
      EXPECT_TRUE(ok) << r.url << ": " << ok.error();
    }
  }
  // Checked apart from the table: only the refusal matters here, and the name is an option rather
  // than a JSON key.
  auto no_host = validate_source_url("--index-url", "http:///");
  EXPECT_FALSE(no_host);
}

// kValid is read, written in the fixed layout, then read back equal; its unknown keys and null
// feed_url are dropped on the way.
TEST(ServersConfigDocument, ReadsAndSerialisesInItsLayout) {
  auto config = parse_servers_config(kValid);
  ASSERT_TRUE(config) << config.error().message();
  ASSERT_EQ(config->servers.size(), 2u);
  EXPECT_EQ(config->servers[0].source,
            (ServerSource{ServerSource::Kind::Feed, "https://a.example/feed.json"}));
  EXPECT_TRUE(config->servers[0].required) << "required when absent";
  EXPECT_EQ(config->servers[1].source.kind, ServerSource::Kind::Index);
  EXPECT_FALSE(config->servers[1].required);
  EXPECT_FALSE(config->bootstrapped_factory);

  const std::string expected =
      "{\n"
      "  \"factory\": {\n"
      "    \"id\": \"factory\",\n"
      "    \"base_url\": \"https://f.example\",\n"
      "    \"known_public_key\": \"f:AAAA\",\n"
      "    \"priority\": 0,\n"
      "    \"enabled\": true\n"
      "  },\n"
      "  \"servers\": [\n"
      "    {\n"
      "      \"id\": \"a\",\n"
      "      \"feed_url\": \"https://a.example/feed.json\",\n"
      "      \"known_public_key\": \"a:AAAA\",\n"
      "      \"priority\": 10,\n"
      "      \"enabled\": true,\n"
      "      \"required\": true\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"b\",\n"
      "      \"index_url\": \"file:///srv/index.json\",\n"
      "      \"known_public_key\": \"b:AAAA\",\n"
      "      \"priority\": 4294967295,\n"
      "      \"enabled\": false,\n"
      "      \"required\": false\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(serialize_servers_config(*config), expected);
  // Reading the written text gives the same config, so writer and readers agree on every field.
  EXPECT_EQ(*parse_servers_config(expected), *config);

  // No servers and the marker set: the empty array is still written, and the marker comes last.
  ServersConfig bare{config->factory, {}, true};
  std::string text = serialize_servers_config(bare);
  EXPECT_NE(text.find("\"servers\": [],\n  \"bootstrapped_factory\": true\n}"), std::string::npos)
      << text;
  EXPECT_EQ(*parse_servers_config(text), bare);
}

TEST(ServersConfigDocument, InvalidDocuments) {
  // A message only has to start with error_start, since the reader adds the position. The priority
  // row repeats a key that with_server already wrote, and the note rows show that unknown keys are
  // checked for repeats too.
  struct Row {
    std::string text;
    const char* error_start;
  } rows[] = {
      {with_server(R"(, "feed_url": "https://a/f", "index_url": "https://a/i")"),
       "server 's' must contain exactly one of feed_url or index_url at line"},
      {with_server(""), "server 's' must contain exactly one of feed_url or index_url"},
      {with_server(R"(, "index_url": "ftp://a/i")"),
       "index_url 'ftp://a/i' has unsupported scheme 'ftp'"},
      {with_server(R"(, "index_url": "https://a/i", "required": null)"), "invalid type: null"},
      {with_server(R"(, "index_url": "https://a/i", "priority": 2)"), "duplicate field `priority`"},
      {with_server(R"(, "index_url": "https://a/i", "note": 1, "note": 1)"),
       "duplicate field `note`"},
      {R"({"factory": {"id": "f", "base_url": "u", "known_public_key": "k", "priority": 1,
                       "enabled": true, "extra": [], "extra": []}})",
       "duplicate field `extra`"},
      {R"({"factory": {"id": "f", "base_url": "u", "known_public_key": "k", "priority": 1,
                       "enabled": true}, "note": 1, "note": 2})",
       "duplicate field `note`"},
      {R"({"factory": {"id": "f", "base_url": "u", "known_public_key": "k", "priority": -1, "enabled": true}})",
       "invalid value: integer `-1`"},
      {R"({"factory": {"id": "f", "base_url": "u", "known_public_key": "k", "priority": 1.5, "enabled": true}})",
       "invalid type: floating point `1.5`"},
      {R"({"servers": []})", "missing field `factory`"},
  };
  for (const auto& r : rows) {
    auto config = parse_servers_config(r.text);
    ASSERT_FALSE(config) << r.text;
    EXPECT_TRUE(config.error().message().starts_with(r.error_start)) << config.error().message();
  }
}

// A null servers list or marker reads like an absent one.
TEST(ServersConfigDocument, NullOptionalKeysMeanNone) {
  auto config = parse_servers_config(
      R"({"factory": {"id": "f", "base_url": "u", "known_public_key": "k", "priority": 1,
                      "enabled": true}, "servers": null, "bootstrapped_factory": null})");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_TRUE(config->servers.empty());
  EXPECT_FALSE(config->bootstrapped_factory);
}

// ".default" follows the whole name "servers.json" and does not replace ".json"; an explicit path
// is used unchanged.
TEST(DefaultServersConfigPath, AppendsToTheWholeName) {
  EXPECT_EQ(default_servers_config_path("/etc/nix-upgrade/servers.json", std::nullopt),
            fs::path("/etc/nix-upgrade/servers.json.default"));
  EXPECT_EQ(default_servers_config_path("/etc/s.json", fs::path("/other/x")), fs::path("/other/x"));
}

class LoadServersConfig : public ::testing::Test {
 protected:
  // Drains the shared log capture so that each test sees only its own lines.
  void SetUp() override { test_support::text_log_capture().take_lines(false); }
  fs::path runtime() const { return dir_ / "servers.json"; }
  // Named as default_servers_config_path would name the default for runtime().
  fs::path fallback() const { return dir_ / "servers.json.default"; }
  test_support::TempDir dir_;
};

// With neither file, the plain load gives none, and the required load turns that into NoConfig
// naming both paths.
TEST_F(LoadServersConfig, NeitherFile) {
  auto loaded = load_servers_config(runtime(), fallback());
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  auto required = load_servers_config_required(runtime(), fallback());
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().message(), "no servers configuration available: neither " +
                                            runtime().string() + " nor " + fallback().string() +
                                            " exists");
}

// The default is used, logged at debug level, and no runtime file is made from it.
TEST_F(LoadServersConfig, MissingRuntimeUsesTheCheckedDefault) {
  write_file(fallback(), kValid);
  auto loaded = load_servers_config(runtime(), fallback());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->servers.size(), 2u);
  EXPECT_EQ(test_support::text_log_capture().take_lines(false), std::vector<std::string>{
                                   "DEBUG tep_nix::servers_config: using default servers config " +
                                   fallback().string()});
  EXPECT_FALSE(fs::exists(runtime())) << "nothing is written";
}

// With ".bcp" and ".bcp.1" taken, the corrupt file goes to ".bcp.2" and older backups keep their
// text. Only the warning's start and end are pinned, because the parse message in its middle is
// not.
TEST_F(LoadServersConfig, CorruptRuntimeIsRenamedAsideToTheNextFreeName) {
  write_file(runtime(), "{ not json");
  write_file(dir_ / "servers.json.bcp", "older");
  write_file(dir_ / "servers.json.bcp.1", "older still");
  write_file(fallback(), kValid);
  auto loaded = load_servers_config(runtime(), fallback());
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().message());
  EXPECT_FALSE(fs::exists(runtime()));
  EXPECT_EQ(read_file(dir_ / "servers.json.bcp.2"), "{ not json");
  EXPECT_EQ(read_file(dir_ / "servers.json.bcp"), "older");
  auto log = test_support::text_log_capture().take_lines(false);
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log[0].starts_with("WARN tep_nix::servers_config: corrupt servers config " +
                                 runtime().string() + " ("))
      << log[0];
  EXPECT_TRUE(log[0].ends_with("); quarantined to " + (dir_ / "servers.json.bcp.2").string() +
                               " and falling back to " + fallback().string()))
      << log[0];
}

// A corrupt registry goes to the first free name of .bcp, .bcp.1, .bcp.2, ...; the names
// already taken keep what they hold.
TEST(QuarantineServersConfig, TakesTheFirstFreeName) {
  struct Row {
    std::vector<std::string> taken;
    std::string chosen;
  } rows[] = {
      {{}, "servers.json.bcp"},
      {{"servers.json.bcp"}, "servers.json.bcp.1"},
      {{"servers.json.bcp", "servers.json.bcp.1"}, "servers.json.bcp.2"},
  };
  // Each row gets a fresh directory, so renames from earlier rows take no names.
  for (const auto& row : rows) {
    test_support::TempDir d;
    for (const auto& name : row.taken) write_file(d / name, "older " + name);
    write_file(d / "servers.json", "{ not json");
    write_file(d / "servers.json.default", kValid);
    auto loaded = load_servers_config(d / "servers.json", d / "servers.json.default");
    ASSERT_TRUE(loaded && *loaded) << row.chosen;
    EXPECT_EQ(read_file(d / row.chosen), "{ not json") << row.chosen;
    for (const auto& name : row.taken) EXPECT_EQ(read_file(d / name), "older " + name);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(d.path())) ++entries;
    // The taken names, the default and the chosen name; the runtime file has been moved, so
    // nothing else may exist.
    EXPECT_EQ(entries, row.taken.size() + 2) << "only the default and " << row.chosen;
  }
  // Drains the warnings logged here, since this test has no fixture to do it.
  test_support::text_log_capture().take_lines(false);
}

// A rename that fails (the registry is a mount point, so rename(2) says EBUSY) is an error that
// names the registry; the registry stays and the reserved name is given back.
TEST(QuarantineServersConfig, FailedRenameIsAnErrorAndLeavesNothingBehind) {
  // unshare and mount need root, so the test is skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to bind-mount in a private mount namespace";
  test_support::TempDir d;
  const fs::path runtime = d / "servers.json";
  write_file(runtime, "{ not json");
  write_file(d / "servers.json.default", kValid);
  const std::string expected = "failed to quarantine corrupt servers config " + runtime.string() +
                               ": Device or resource busy (os error 16)";
  // The child does the mounting, so the namespace change never reaches the test process. It
  // reports through its exit code, and _exit ends it without running exit handlers.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(90);
    // Making / recursively private keeps the bind mount below from propagating out of this
    // namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(91);
    // Binding the runtime file onto itself makes it a mount point, so renaming it fails with
    // EBUSY.
    if (::mount(runtime.c_str(), runtime.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(92);
    auto loaded = load_servers_config(runtime, d / "servers.json.default");
    if (loaded) ::_exit(1);
    if (loaded.error().message() != expected) ::_exit(2);
    // The reserved ".bcp" name must have been removed again after the failed rename.
    if (fs::exists(d / "servers.json.bcp")) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: no error; 2: not the message " << expected << "; 3: the reserved name stayed";
  // Back in the parent, the runtime file still holds its corrupt text.
  EXPECT_EQ(read_file(runtime), "{ not json");
}

TEST_F(LoadServersConfig, CorruptRuntimeWithoutDefaultNamesWhereItWasMoved) {
  write_file(runtime(),
             with_server(R"(, "index_url": "ftp://a/i")"));  // a bad URL is a parse failure
  // The bad URL makes the runtime file fail to parse, so it moves to ".bcp". With no default, the
  // load ends in NoConfigAfterQuarantine.
  auto loaded = load_servers_config(runtime(), fallback());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ServersConfigError::Kind::NoConfigAfterQuarantine);
  EXPECT_EQ(loaded.error().message(), "no servers configuration available: " + runtime().string() +
                                          " could not be parsed and was moved to " +
                                          (dir_ / "servers.json.bcp").string() + ", and " +
                                          fallback().string() + " does not exist");
  EXPECT_TRUE(fs::exists(dir_ / "servers.json.bcp"));
}

TEST_F(LoadServersConfig, DefaultFileFailures) {
  struct Row {
    std::string text;
    ServersConfigError::Kind kind;
    // An empty message_end, as in the first row, matches any message.
    std::string message_end;
  } rows[] = {
      {with_server(R"(, "index_url": "ftp://a/i")"), ServersConfigError::Kind::DefaultParse, ""},
      {R"({"factory": {"id": "f", "base_url": "u", "known_public_key": "k", "priority": 0, "enabled": true},
          "bootstrapped_factory": true})",
       ServersConfigError::Kind::DefaultInvalid, ": bootstrap marker set"},
      {R"({"factory": {"id": "f", "base_url": "u", "known_public_key": "k", "priority": 0, "enabled": true},
          "servers": [{"id": "f", "index_url": "https://x/i", "known_public_key": "k", "priority": 0, "enabled": true}]})",
       ServersConfigError::Kind::DefaultInvalid, ": factory id 'f' duplicated in servers"},
  };
  // Each pass starts with no runtime file, which is removed at the end, so every first load goes
  // to the default.
  for (const auto& r : rows) {
    write_file(fallback(), r.text);
    auto loaded = load_servers_config(runtime(), fallback());
    ASSERT_FALSE(loaded) << r.text;
    EXPECT_EQ(loaded.error().kind(), r.kind) << loaded.error().message();
    EXPECT_TRUE(loaded.error().message().ends_with(r.message_end)) << loaded.error().message();
    // The same document as the runtime file is accepted unchecked (or quarantined when it does
    // not parse); the default file is never touched.
    write_file(runtime(), r.text);
    // The DefaultInvalid documents load as runtime files. The DefaultParse document's runtime copy
    // is quarantined, and the load then fails on the default.
    auto as_runtime = load_servers_config(runtime(), fallback());
    if (r.kind == ServersConfigError::Kind::DefaultInvalid) {
      EXPECT_TRUE(as_runtime && *as_runtime);
    }
    EXPECT_EQ(read_file(fallback()), r.text);
    // When quarantine has already moved the runtime file, fs::remove returns false instead of
    // throwing.
    fs::remove(runtime());
  }
}

TEST_F(LoadServersConfig, UnreadableRuntimeIsAnErrorAndNotQuarantined) {
  write_file(fallback(), kValid);
  // A lone \xE9 byte is not valid UTF-8, so the read fails before parsing and the file is neither
  // quarantined nor replaced by the default.
  write_file(runtime(), "{\"factory\": \"caf\xE9\"}");
  auto loaded = load_servers_config(runtime(), fallback());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "failed to read servers config " + runtime().string() +
                                          ": stream did not contain valid UTF-8");
  EXPECT_TRUE(fs::exists(runtime()));
  EXPECT_FALSE(fs::exists(dir_ / "servers.json.bcp"));

  fs::remove(runtime());
  // A directory in the runtime file's place fails to read, and the operating-system error is kept
  // as the source.
  fs::create_directory(runtime());
  auto dir = load_servers_config(runtime(), fallback());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind(), ServersConfigError::Kind::RuntimeRead);
  EXPECT_NE(dir.error().source(), nullptr);
}

// Several editors at once: each takes the edit lock, loads, adds its own entry and writes back.
// Every entry lands and the file stays whole.
TEST(ServersConfigEditLock, ConcurrentEditsAllLand) {
  test_support::TempDir dir;
  fs::path runtime = dir / "etc/servers.json";
  fs::path fallback = dir / "etc/servers.json.default";
  fs::create_directories(dir / "etc");
  write_file(
      fallback,
      R"({"factory": {"id": "f", "base_url": "u", "known_public_key": "k", "priority": 0, "enabled": true}})");
  // 4 editors with 15 edits each should leave 60 entries; each id "s<e>-<i>" is unique.
  constexpr int kEditors = 4, kEditsEach = 15;
  std::vector<std::thread> editors;
  std::atomic<int> failures{0};
  for (int e = 0; e < kEditors; ++e) {
    editors.emplace_back([&, e] {
      for (int i = 0; i < kEditsEach; ++i) {
        // A thread that fails at any step counts one failure and stops its remaining edits.
        auto lock = lock_servers_config(runtime);
        if (!lock) {
          ++failures;
          return;
        }
        // The very first edit finds no runtime file and starts from the one-factory default.
        auto config = load_servers_config_required(runtime, fallback);
        if (!config) {
          ++failures;
          return;
        }
        config->servers.push_back(ServerEntry{{ServerSource::Kind::Index, "https://s/i"},
                                              "s" + std::to_string(e) + "-" + std::to_string(i),
                                              "k",
                                              1,
                                              true,
                                              true});
        // lock is still alive here, until the end of the iteration, so the write happens while the
        // lock is held.
        if (!write_json_atomically(runtime, serialize_servers_config(*config))) {
          ++failures;
          return;
        }
      }
    });
  }
  for (auto& t : editors) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto final_config = load_servers_config_required(runtime, fallback);
  ASSERT_TRUE(final_config) << final_config.error().message();
  // A lost update between two editors would leave fewer than 60 entries.
  EXPECT_EQ(final_config->servers.size(), static_cast<std::size_t>(kEditors * kEditsEach));
  // A loader that read a torn file would have quarantined it to ".bcp".
  EXPECT_FALSE(fs::exists(dir / "etc/servers.json.bcp")) << "no torn registry was ever read";
  // The lock file stays on disk after the last editor is done.
  EXPECT_TRUE(fs::exists(dir / "etc/servers.json.lock"));
}

}  // namespace
}  // namespace tep_nix
