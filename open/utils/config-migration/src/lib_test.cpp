/*
 * Tests the factory configuration: the variables made from stock pools, and the forms and errors
 * of a document that is read. It also tests how documents are written: pretty print, permissions
 * under a umask, pieces around the 64 KiB buffer, failures at creation and while writing, and a
 * previous document that survives a failed write. The last test builds a stock configuration under
 * a temporary root and reads the generated document back.
 */
#include "open/utils/config-migration/src/lib.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <set>
#include <string>

#include "open/utils/config-migration/src/document.hpp"
#include "open/utils/config-migration/src/test_log.hpp"
#include "platform/json/write.hpp"
#include "tests/support/temp_dir.hpp"

namespace config_migration {
namespace {

using Env = std::map<std::string, std::string>;
using testing::captured_records;

TEST(FactoryEnv, WithoutStockConfigOnlyThePowerLimit) {
  EXPECT_EQ(factory_env(nullptr), (Env{{"miner_psu_power_limit", "default"}}));
  // An empty stock differs from none: finish() runs, so the count "0" appears.
  AntminerStockConfig empty;
  EXPECT_EQ(factory_env(&empty),
            (Env{{"miner_psu_power_limit", "default"}, {"miner_pool_count", "0"}}));
}

TEST(FactoryEnv, UsablePoolsAreNumberedWithoutGaps) {
  // Three of the eight pools are dropped: the empty url, the one with port 99999 and the file url
  // with no host. The other five are numbered 1 to 5 in their order.
  AntminerStockConfig stock{{
      {"pool.a.com:3333", "w1", "p1"},
      {"", "skipped", "x"},
      {"stratum+tcp://Pool.B.com:4444", "", ""},
      {"pool.c.com:99999", "bad port", "x"},
      {"file:///no/host", "no host", "x"},
      {"HTTP://Pool.D.com:80/x", "w4", "p4"},
      {"pool.e.com", "w5", "p5"},
      {"wss://Pool.F.com:443", "w6", "p6"},
  }};
  EXPECT_EQ(factory_env(&stock), (Env{
                                     {"miner_psu_power_limit", "default"},
                                     {"miner_pool_host_1", "pool.a.com"},
                                     {"miner_pool_port_1", "3333"},
                                     {"miner_pool_user_1", "w1"},
                                     {"miner_pool_pass_1", "p1"},
                                     {"miner_pool_host_2", "stratum+tcp://Pool.B.com"},
                                     {"miner_pool_port_2", "4444"},
                                     {"miner_pool_user_2", ""},
                                     {"miner_pool_pass_2", ""},
                                     {"miner_pool_host_3", "http://pool.d.com"},
                                     {"miner_pool_port_3", ""},
                                     {"miner_pool_user_3", "w4"},
                                     {"miner_pool_pass_3", "p4"},
                                     {"miner_pool_host_4", "pool.e.com"},
                                     {"miner_pool_port_4", ""},
                                     {"miner_pool_user_4", "w5"},
                                     {"miner_pool_pass_4", "p5"},
                                     {"miner_pool_host_5", "wss://pool.f.com"},
                                     {"miner_pool_port_5", ""},
                                     {"miner_pool_user_5", "w6"},
                                     {"miner_pool_pass_5", "p6"},
                                     {"miner_pool_count", "5"},
                                 }));
}

class Documents : public ::testing::Test {
 protected:
  // Writes the text as the document, expects reading it to fail, and returns the error chain
  // joined with ": ", or "" if the read succeeded.
  std::string read_error(const std::string& text) {
    test_support::write_file(path_, text);
    auto config = read_factory_config(path_);
    EXPECT_FALSE(config) << text;
    return config ? "" : platform::render_colon_chain(*config.error());
  }
  test_support::TempDir dir_;
  std::filesystem::path path_ = dir_ / "orv_factory.json";
};

TEST_F(Documents, FactoryConfigForms) {
  // "x" is an unknown top-level key whose value gets blanked. In env the repeated "a" keeps its
  // last value "2", and the order of version and env does not matter.
  test_support::write_file(path_,
                           R"({"x": [], "env": {"a": "1", "b": "", "a": "2"}, "version": "9"})");
  auto config = read_factory_config(path_);
  ASSERT_TRUE(config) << config.error()->message();
  EXPECT_EQ(config->version, "9");
  EXPECT_EQ(config->env, (Env{{"a", "2"}, {"b", ""}}));

  // The array form gives version and env by position.
  test_support::write_file(path_, R"(["1.0", {"k": "v"}])");
  config = read_factory_config(path_);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->env, (Env{{"k", "v"}}));
}

TEST_F(Documents, FactoryConfigErrors) {
  const std::string prefix = "Can't read json from file " + path_.string() + ": ";
  // Columns count in the original text. The 11-character document is reported at column 11, its
  // closing brace, where the object ended without "version".
  EXPECT_EQ(read_error(R"({"env": {}})"), prefix + "missing field `version` at line 1 column 11");
  EXPECT_EQ(read_error(R"({"version": "1.0"})"),
            prefix + "missing field `env` at line 1 column 18");
  EXPECT_EQ(read_error(R"({"version": "1.0", "env": {"n": 1}})"),
            prefix + "invalid type: integer `1`, expected a string at line 1 column 33");
  // Column 26 is the closing quote of the second "version" key.
  EXPECT_EQ(read_error(R"({"version": "1", "version": "1", "env": {}})"),
            prefix + "duplicate field `version` at line 1 column 26");
  EXPECT_EQ(
      read_error(R"(["1.0"])"),
      prefix +
          "invalid length 1, expected struct OrvFactoryConfig with 2 elements at line 1 column 7");
  EXPECT_EQ(
      read_error("1"),
      prefix + "invalid type: integer `1`, expected struct OrvFactoryConfig at line 1 column 1");
  // Empty text gives blanking nothing to do, and the parser reports the end of input at column 0.
  EXPECT_EQ(read_error(""), prefix + "EOF while parsing a value at line 1 column 0");

  std::filesystem::remove(path_);
  // A missing file fails at opening, so its message has no read-json prefix.
  auto missing = read_factory_config(path_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(platform::render_colon_chain(*missing.error()),
            "Can't open file " + path_.string() + ": No such file or directory (os error 2)");
}

TEST_F(Documents, WrittenWithUmaskAppliedAndNoFinalNewline) {
  // The old content is longer than the new document, so the exact match below shows that none of
  // it remains.
  test_support::write_file(path_, std::string(200, 'x'));
  ::chmod(path_.c_str(), 0600);
  ASSERT_TRUE(write_document(path_, platform::json::ObjectBuilder().add("a", "b").build()));
  EXPECT_EQ(test_support::read_file(path_), "{\n  \"a\": \"b\"\n}");

  const auto fresh = dir_ / "fresh.json";
  // A umask of 027 clears group write and every bit for others, so the fresh file's mode is 0640.
  mode_t old = ::umask(027);
  auto written = write_document(fresh, platform::json::Value(platform::json::Object{}));
  ::umask(old);
  ASSERT_TRUE(written);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Replacing a file in a missing directory fails at the Create step.
  auto failed = write_document(dir_ / "missing/out.json", platform::json::Value());
  ASSERT_FALSE(failed);
  EXPECT_EQ(platform::render_colon_chain(*failed.error()),
            "Can't create output file " + (dir_ / "missing/out.json").string() +
                ": No such file or directory (os error 2)");
}

TEST_F(Documents, PiecesOfAnySizeAreWrittenInOrder) {
  // Long texts reach the file as pieces of their own length, among short ones that are
  // gathered first: around and beyond the size of the gathering buffer (64 KiB).
  const std::size_t sizes[] = {1, 65535, 65536, 2, 65537, 3, 200000, 4, 131072, 70000, 5};
  platform::json::Object members;
  char fill = 'a';
  for (std::size_t size : sizes) {
    std::string text(size, fill++);
    if (size > 100000) text[size / 2] = '\n';  // an escape inside a long text
    // fill was advanced after making the text, so each key is the letter after its text's letter
    // (text of 'a' under key "b"), and the keys stay distinct.
    members.push_back({std::string(1, fill), platform::json::Value(std::move(text)), {}});
  }
  const platform::json::Value whole(std::move(members));
  ASSERT_TRUE(write_document(path_, [&whole](platform::json::PieceWriter& w) {
    w.begin_object();
    for (const auto& m : whole.as_object()) {
      w.key(m.key);
      w.string(m.value.as_string());
    }
    w.end_object();
  }));
  const std::string written = test_support::read_file(path_);
  // Comparing sizes first gives a short message when the lengths differ; the full comparison then
  // checks the order without printing hundreds of kilobytes.
  EXPECT_EQ(written.size(), platform::json::write_pretty(whole).size());
  EXPECT_TRUE(written == platform::json::write_pretty(whole)) << "pieces out of order";
}

TEST_F(Documents, FullFileSystemIsAWriteError) {
  // On Linux, /dev/full opens for writing but fails every write with "no space left on device".
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  auto failed = write_document("/dev/full", platform::json::Value(platform::json::Object{}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(platform::render_colon_chain(*failed.error()),
            "Can't write json to output file /dev/full: No space left on device (os error 28)");
}

TEST_F(Documents, FailedWriteLeavesThePreviousDocumentWhole) {
  const std::string good = "{\n  \"version\": \"1.0\",\n  \"env\": {}\n}";
  test_support::write_file(path_, good);
  // A file-size limit below the new document stands in for a full disk.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // 16 bytes is less than the new document, which alone holds 64 'b' characters.
  small.rlim_cur = 16;
  // With SIGXFSZ ignored, a write past the limit fails with "file too large" instead of ending the
  // process.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed =
      write_document(path_, platform::json::ObjectBuilder().add("a", std::string(64, 'b')).build());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  // The limit and the handler were restored before any assertion, so a failure cannot leave them
  // set for later tests.
  ASSERT_FALSE(failed);
  EXPECT_EQ(platform::render_colon_chain(*failed.error()),
            "Can't write json to output file " + path_.string() + ": File too large (os error 27)");
  // The previous document is read back unchanged.
  EXPECT_EQ(test_support::read_file(path_), good);
  // No temporary file is left, only the writers' lock file beside the document.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"orv_factory.json", "orv_factory.json.lock"}));
}

TEST_F(Documents, CreatedFromTheStockConfigAndReadBack) {
  const auto root = dir_ / "root";
  std::filesystem::create_directories(root / "usr/bin");
  std::filesystem::create_directories(root / "config");
  // With both files present under root, the stock configuration is found.
  test_support::write_file(root / "usr/bin/compile_time", "Antminer S9\n");
  test_support::write_file(root / "config/cminer.json",
                           R"({"pools": [{"url": "p:1", "user": "u", "pass": "s"}]})");
  captured_records().clear();
  ASSERT_TRUE(create_factory_config(path_, root));
  auto config = read_factory_config(path_);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->version, "1.0");
  EXPECT_EQ(config->env, (Env{{"miner_psu_power_limit", "default"},
                              {"miner_pool_host_1", "p"},
                              {"miner_pool_port_1", "1"},
                              {"miner_pool_user_1", "u"},
                              {"miner_pool_pass_1", "s"},
                              {"miner_pool_count", "1"}}));
  // No record was logged, so the stock configuration was found.
  EXPECT_TRUE(captured_records().empty());

  const auto stock = dir_ / "stock.json";
  // The stock writer adds a scheme to the url and names the field "password".
  ASSERT_TRUE(create_stock_config(stock, root));
  EXPECT_EQ(test_support::read_file(stock),
            "{\n  \"pools\": [\n    {\n      \"url\": \"stratum+tcp://p:1\",\n"
            "      \"user\": \"u\",\n      \"password\": \"s\"\n    }\n  ]\n}");

  // Without this file the stock configuration is unavailable. Both commands still succeed, and
  // each logs exactly one warning.
  std::filesystem::remove(root / "usr/bin/compile_time");
  for (auto* create : {&create_factory_config, &create_stock_config}) {
    captured_records().clear();
    ASSERT_TRUE((*create)(path_, root));
    ASSERT_EQ(captured_records().size(), 1u);
    EXPECT_EQ(captured_records()[0].level, platform::log::Level::Warn);
    EXPECT_EQ(captured_records()[0].target, "config_migration");
    EXPECT_EQ(captured_records()[0].message, "antminer stock config is not available");
  }
}

}  // namespace
}  // namespace config_migration
