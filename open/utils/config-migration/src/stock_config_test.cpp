/*
 * Tests the reading of the stock Antminer configuration at each level: parsing text into
 * AntminerStockConfig, the masked debug text of a pool, the checking of a pool into a
 * StockConfigPool with its INFO record, and loading from a root directory. The LoadStockConfig
 * fixture writes files under a temporary directory and passes its path as `root`, so the fixed
 * paths "usr/bin/compile_time" and "config/..." resolve there. Log output is read back through
 * captured_records(), which a test clears before it counts records.
 */
#include "open/utils/config-migration/src/stock_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tuple>

#include "open/utils/config-migration/src/test_log.hpp"
#include "platform/json/parse.hpp"
#include "tests/support/temp_dir.hpp"

namespace config_migration {
namespace {

using platform::json::parse_as;
using testing::captured_records;

// Parses with read_value and, on failure, reports the error and returns an empty list, so the
// caller's comparison still runs and fails visibly.
std::vector<Pool> pools_of(std::string_view text) {
  auto config = parse_as<AntminerStockConfig>(text);
  EXPECT_TRUE(config) << text << ": " << (config ? "" : config.error().message());
  return config ? config->pools : std::vector<Pool>{};
}

// A pool may be an object, where unknown keys such as "x" are skipped, or an array of up to three
// strings in the order url, user, pass. The whole configuration may itself be an array of one
// element, the pools.
TEST(StockConfigReading, AcceptedForms) {
  const std::vector<Pool> one{{"u", "w", "p"}};
  EXPECT_EQ(pools_of(R"({"pools": [{"url": "u", "user": "w", "pass": "p", "x": 1}], "api": 2})"),
            one);
  EXPECT_EQ(pools_of(R"({"pools": [["u", "w", "p"]]})"), one);
  EXPECT_EQ(pools_of(R"([[["u", "w", "p"]]])"), one);
  EXPECT_EQ(pools_of(R"([[{"url": "u", "user": "w", "pass": "p"}]])"), one);
  // Missing fields default to empty text: ["u"] fills only the url, {"user": "w"} only the user,
  // and [] none of them.
  EXPECT_EQ(pools_of(R"( {"pools": [["u"], {"user": "w"}, []]} )"),
            (std::vector<Pool>{{"u", "", ""}, {"", "w", ""}, {"", "", ""}}));
  // An empty top-level array or a document without "pools" gives no pools rather than an error.
  EXPECT_TRUE(pools_of("[]").empty());
  EXPECT_TRUE(pools_of(R"({"api-listen": true})").empty());
}

// Positions are those where the reader stands when it fails. In `{"pools": [{"url": "a", "url":
// "b"}]}`, column 29 is the closing quote of the second "url" key. In `[[], []]`, column 8 is the
// outer closing bracket, where the length 2 is known.
TEST(StockConfigReading, RejectedDocuments) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"pools": [{"url": "a", "url": "b"}]})", "duplicate field `url` at line 1 column 29"},
      {R"({"pools": [], "pools": []})", "duplicate field `pools` at line 1 column 21"},
      {R"({"pools": [{"pass": 5}]})",
       "invalid type: integer `5`, expected a string at line 1 column 21"},
      {R"({"pools": {"url": "a"}})", "invalid type: map, expected a sequence at line 1 column 22"},
      {R"({"pools": [5]})", "invalid type: integer `5`, expected struct Pool at line 1 column 12"},
      {R"("pools")",
       "invalid type: string \"pools\", expected struct AntminerStockConfig at line 1 column 7"},
      {R"({"pools": [["a", "b", "c", "d"]]})",
       "invalid length 4, expected struct Pool with 3 elements at line 1 column 31"},
      {R"([[], []])",
       "invalid length 2, expected struct AntminerStockConfig with 1 element at line 1 column 8"},
      {R"({"pools": [{"url": null}]})",
       "invalid type: null, expected a string at line 1 column 23"},
      {R"({"pools": []} {})", "trailing characters at line 1 column 15"},
  };
  for (const Case& c : cases) {
    auto config = parse_as<AntminerStockConfig>(c.text);
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().message(), c.message) << c.text;
  }
}

TEST(PoolDebug, MasksThePasswordAndEscapes) {
  EXPECT_EQ(debug_string({"a\"b\\c\n\x01", "user", "secret"}),
            "Pool { url: \"a\\\"b\\\\c\\n\\u{1}\", user: \"user\", pass: <hidden> }");
}

// Each case gives the pool, the serialization expected from its checked url, and the password
// expected, which is nullopt for an empty pass.
TEST(StockPoolToPool, AcceptedPools) {
  struct Case {
    Pool pool;
    const char* url;
    std::optional<std::string> password;
  };
  const Case cases[] = {
      {{"pool.example.com:3333", "w", "x"}, "stratum+tcp://pool.example.com:3333", "x"},
      {{"stratum+tcp://Pool.example.com:3333", "w", ""},
       "stratum+tcp://Pool.example.com:3333",
       std::nullopt},
      {{"stratum+tcp://pool.example.com:3333/", "w", "x"},
       "stratum+tcp://pool.example.com:3333/",
       "x"},
      {{"pool.example.com:3333?a=1", "w", "x"}, "stratum+tcp://pool.example.com:3333?a=1", "x"},
      {{"HTTP://Pool.Example.com:80", "w", "x"}, "http://pool.example.com/", "x"},
      {{"WS://Pool.Example.com:80", "w", "x"}, "ws://pool.example.com/", "x"},
      {{"wss://pool.example.com:443/s", "w", "x"}, "wss://pool.example.com/s", "x"},
      {{"wss://pool.example.com:80", "w", "x"}, "wss://pool.example.com:80/", "x"},
      {{"https://pool.example.com:3334/path", "w", "x"}, "https://pool.example.com:3334/path", "x"},
      {{"[::1]:3333", "w", "x"}, "stratum+tcp://[::1]:3333", "x"},
      // Credentials written into the address are kept, not dropped.
      {{"stratum+tcp://u%40x:p@pool.example.com:3333", "w", "x"},
       "stratum+tcp://u%40x:p@pool.example.com:3333",
       "x"},
      {{"u@pool.example.com:3333", "w", "x"}, "stratum+tcp://u@pool.example.com:3333", "x"},
      // Blanks at the ends and line breaks anywhere are dropped before the address is read.
      {{"pool.example.com:3333 \n", "w", "x"}, "stratum+tcp://pool.example.com:3333", "x"},
      {{"\t stratum+tcp://pool.example.com:33\r\n33 ", "w", "x"},
       "stratum+tcp://pool.example.com:3333",
       "x"},
      {{"\x01\x1f http://pool.example.com/a b\x7f \x1f\x01", "w", "x"},
       "http://pool.example.com/a%20b%7F",
       "x"},
      // Nothing but blanks: the address of the scheme alone, with an empty host.
      {{std::string(100000, ' '), "w", "x"}, "stratum+tcp://", "x"},
  };
  captured_records().clear();
  for (const Case& c : cases) {
    auto pool = stock_pool_to_pool(c.pool);
    ASSERT_TRUE(pool) << c.pool.url;
    EXPECT_EQ(pool->url.serialization(), c.url);
    EXPECT_EQ(pool->user, c.pool.user);
    EXPECT_EQ(pool->password, c.password);
  }
  // An accepted pool produces no log record.
  EXPECT_TRUE(captured_records().empty());
}

// check_pool tests an empty url first, then parses it, and only then tests the user. So {"", "",
// ...} reports "Empty url", and a malformed url with an empty user would report the parse error.
TEST(StockPoolToPool, RejectedPoolsLogWhyWithoutThePassword) {
  struct Case {
    Pool pool;
    const char* reason;
  };
  const Case cases[] = {
      {{"", "w", "secret"}, "Empty url"},
      {{"", "", "secret"}, "Empty url"},
      {{"pool:3333", "", "secret"}, "Empty username"},
      {{"pool:99999", "w", "secret"}, "port out of range"},
      {{"http://256.1.1.1:81/", "w", "secret"}, "invalid IPv4 address"},
      // An address with an empty host is a URL; the empty user rejects the pool.
      {{"stratum+tcp://", "", "secret"}, "Empty username"},
      // Without a scheme a leading blank stands inside the address, in the host.
      {{" pool.example.com:3333", "w", "secret"}, "forbidden code point in host"},
  };
  // Records are cleared per case, so exactly one INFO record is expected for each rejected pool,
  // and it must not contain the password.
  for (const Case& c : cases) {
    captured_records().clear();
    EXPECT_FALSE(stock_pool_to_pool(c.pool)) << c.pool.url;
    ASSERT_EQ(captured_records().size(), 1u) << c.pool.url;
    const auto& r = captured_records().front();
    EXPECT_EQ(r.level, platform::log::Level::Info);
    EXPECT_EQ(r.target, "config_migration::stock_config");
    EXPECT_EQ(r.message, "Ignored invalid pool from antminer stock config. Error: " +
                             std::string(c.reason) + ".\n" + debug_string(c.pool));
    EXPECT_EQ(r.message.find("secret"), std::string::npos);
  }
}

// Each test gets a fresh temporary directory that stands in for the filesystem root.
class LoadStockConfig : public ::testing::Test {
 protected:
  // Creates the parent directories first, so nested paths such as "usr/bin/compile_time" can be
  // written into an empty root.
  void put(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((root_ / rel).parent_path());
    test_support::write_file(root_ / rel, text);
  }
  // Expects the load to fail and returns the rendered error chain for comparison.
  std::string load_error() {
    auto config = load_stock_config(root_);
    EXPECT_FALSE(config);
    return config ? "" : platform::render_colon_chain(*config.error());
  }
  test_support::TempDir dir_;
  // Initialised from dir_, which is declared above it and therefore constructed first.
  std::filesystem::path root_ = dir_.path();
};

// The miner is recognised only when compile_time exists, is valid UTF-8 and contains "Antminer"
// with that exact case. Here the file is missing, then lowercase, then holds the byte 0xff; the
// last file passes because the word may stand on any line.
TEST_F(LoadStockConfig, RecognisesTheMinerByCompileTime) {
  put("config/cgminer.conf", R"({"pools": [["p:1", "w"]]})");
  EXPECT_EQ(load_error(), "Not supported miner");
  put("usr/bin/compile_time", "antminer s19\n");
  EXPECT_EQ(load_error(), "Not supported miner");
  put("usr/bin/compile_time", "Antminer S19 \xff\n");
  EXPECT_EQ(load_error(), "Not supported miner");
  put("usr/bin/compile_time", "Thu Jan 1\nAntminer S19j Pro\n");
  auto config = load_stock_config(root_);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->pools.size(), 1u);
}

// A url is handed over where it stands in the text and the pool's decoded copy is let go: an
// escaped one is decoded where its text stood, and the pools around it still read as written,
// on every visit.
TEST_F(LoadStockConfig, AUrlIsHandedOverWhereItStandsEscapedOrNot) {
  put("usr/bin/compile_time", "Antminer");
  put("config/cgminer.conf", R"({"pools": [
  {"url": "a:1", "user": "w"},
  ["b\u0041:2", "w"], {"user": "w", "url": "é:3"},

{"url": "", "user": "\""}, {"url": "c\n\\:4\\", "user": "v", "x": 1}, ["\"e\":6", "t"]
, {"url": "d:5", "user": "u"}]})");
  auto stock = read_stock_pools(root_);
  ASSERT_TRUE(stock);
  using Seen = std::vector<std::tuple<std::string, std::string, std::string>>;
  // Every pool's own url is empty: the url comes only through the visit's string_view, from the
  // text or from the place it was decoded.
  const Seen expected = {{"", "a:1", "w"}, {"", "bA:2", "w"},      {"", "\u00e9:3", "w"},
                         {"", "", "\""},   {"", "c\n\\:4\\", "v"}, {"", "\"e\":6", "t"},
                         {"", "d:5", "u"}};
  // A second visit must see the same pools, which shows that decoding in place at read time leaves
  // the neighbouring items readable on every pass.
  for (int visit = 0; visit < 2; ++visit) {
    Seen seen;
    stock->for_each([&seen](Pool& pool, std::string_view url) {
      seen.emplace_back(pool.url, std::string(url), pool.user);
    });
    EXPECT_EQ(seen, expected) << "visit " << visit;
  }
}

// Each pool is read again on its own: white space may stand on either side of the commas, and
// the record may be in its array form.
TEST_F(LoadStockConfig, EveryPoolIsReadAgainWhateverSurroundsIt) {
  put("usr/bin/compile_time", "Antminer");
  // CR, LF and tab stand around the commas. for_each skips leading white space and one comma
  // before it parses each item on its own.
  put("config/cgminer.conf",
      "[ [\r\n[\"a:1\", \"w\"] \r\n ,\t{\"url\": \"b:2\", \"user\": \"v\"},[\"c:3\"]\n]\n]");
  auto config = load_stock_config(root_);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->pools,
            (std::vector<Pool>{{"a:1", "w", ""}, {"b:2", "v", ""}, {"c:3", "", ""}}));
}

// choose_config_file takes cgminer.conf when it exists and otherwise cminer.json. Once
// cgminer.conf exists, a broken or unreadable one is an error, not a reason to read cminer.json.
TEST_F(LoadStockConfig, ChoosesOneFileAndNeverFallsBack) {
  put("usr/bin/compile_time", "Antminer");
  EXPECT_EQ(load_error(), "Not supported miner");
  put("config/cminer.json", R"({"pools": [["second", "w"]]})");
  auto config = load_stock_config(root_);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->pools.at(0).url, "second");

  put("config/cgminer.conf", R"({"pools": [["first", "w"]]})");
  config = load_stock_config(root_);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->pools.at(0).url, "first");

  const std::string cgminer = (root_ / "config/cgminer.conf").string();
  put("config/cgminer.conf", "{");
  EXPECT_EQ(load_error(), "Can't read json from file " + cgminer +
                              ": EOF while parsing an object at line 1 column 1");

  // Mode 0 blocks reading only for a non-root user, so the permission message is checked only when
  // the effective uid is not 0.
  ASSERT_EQ(::chmod(cgminer.c_str(), 0), 0);
  if (::geteuid() != 0) {
    EXPECT_EQ(load_error(), "Can't open file " + cgminer + ": Permission denied (os error 13)");
  }
  std::filesystem::remove(cgminer);
  // A directory still exists at that path, so it is chosen, and reading it fails with EISDIR.
  std::filesystem::create_directory(cgminer);
  EXPECT_EQ(load_error(),
            "Can't read json from file " + cgminer + ": Is a directory (os error 21)");
}

TEST_F(LoadStockConfig, IgnoredKeysAreSkippedWhateverTheyHold) {
  put("usr/bin/compile_time", "Antminer");
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const Pool one{"a:1", "w", "p"};
  const std::string accepted[] = {
      R"({"x": 1e999, "pools": [["a:1", "w", "p"]]})",
      R"({"deep": )" + deep + R"(, "pools": [["a:1", "w", "p"]], "y": -1e999})",
      R"({"pools": [{"url": "a:1", "n": 1e999, "user": "w", "d": )" + deep + R"(, "pass": "p"}]})",
      R"({"po\u006fls": [["a:1", "w", "p"]], "\"x": 1e999})",
      R"([[{"url": "a:1", "user": "w", "pass": "p", "z": 1e999}]])",
  };
  for (const std::string& text : accepted) {
    put("config/cgminer.conf", text);
    auto config = load_stock_config(root_);
    ASSERT_TRUE(config) << text << ": " << platform::render_colon_chain(*config.error());
    EXPECT_EQ(config->pools, std::vector<Pool>{one}) << text;
  }
  // What is read is still checked, at the place the original text has it.
  const std::string cgminer = (root_ / "config/cgminer.conf").string();
  put("config/cgminer.conf", "{\"x\": [1e999,\n 2],\n \"pools\": [{\"url\": 1e999}]}");
  EXPECT_EQ(load_error(),
            "Can't read json from file " + cgminer + ": number out of range at line 3 column 25");
  put("config/cgminer.conf", "{\"x\": 1, \"pools\": [{\"url\": \"a\", \"url\": \"b\"}]}");
  EXPECT_EQ(load_error(),
            "Can't read json from file " + cgminer + ": duplicate field `url` at line 1 column 37");
}

TEST_F(LoadStockConfig, FileLargerThanSixteenMebibytesIsNoStockConfig) {
  put("usr/bin/compile_time", "Antminer");
  const std::string head = R"({"pools": [["a:1", "w"]], "x": ")";
  const std::string cgminer = (root_ / "config/cgminer.conf").string();
  // head, plus 16 MiB minus head.size() minus 2 bytes of 'y', plus the 2-byte tail, comes to
  // exactly 16777216 bytes, the limit, which is accepted. The next file is one byte longer and is
  // refused.
  put("config/cgminer.conf", head + std::string(16 * 1024 * 1024 - head.size() - 2, 'y') + "\"}");
  ASSERT_TRUE(load_stock_config(root_)) << "exactly 16 MiB is read";
  put("config/cgminer.conf", head + std::string(16 * 1024 * 1024 - head.size() - 1, 'y') + "\"}");
  EXPECT_EQ(load_error(),
            "Can't read json from file " + cgminer + ": file larger than 16777216 bytes");
}

}  // namespace
}  // namespace config_migration
