// The log reader against the real nix-store, realising from a small signed binary cache into a
// private /nix. Needs root (a mount namespace) and nix-store on PATH; skipped otherwise.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/process/runner.hpp"
#include "tep-nix/src/store/error_messages.hpp"
#include "tep-nix/src/store/log_text.hpp"
#include "tep-nix/src/store/nix_log.hpp"
#include "tep-nix/src/store/transfers.hpp"
#include "tests/support/nix_cache_test.hpp"
#include "tests/support/private_nix.hpp"
#include "tests/support/temp_dir.hpp"

namespace tep_nix {
namespace {

namespace fs = std::filesystem;

class NixStoreTest : public test_support::NixCacheTest {
 protected:
  void SetUp() override {
    NixCacheTest::SetUp();
    // When the base setup is not ready, no config is written and the test is skipped.
    if (ready()) use_key(fx() / "key.pub");
  }

  // Writes the fixture's nix.conf, trusting the public key in `pub`.
  void use_key(const fs::path& pub) {
    std::string conf = test_support::read_file(fx() / "conf" / "nix.conf");
    // Keeps everything before the key setting and replaces that line, and everything after it,
    // with the setting plus the key from `pub`. If the setting is absent, find gives npos, substr
    // keeps the whole text, and the setting is appended at the end.
    auto at = conf.find("extra-trusted-public-keys = ");
    conf = conf.substr(0, at) + "extra-trusted-public-keys = " + test_support::read_file(pub);
    test_support::write_file(dir_ / "conf" / "nix.conf", conf);
  }

  // greeter, hello 1.0 and hello 2.0 (libgreet comes in as greeter's reference), sorted.
  static std::vector<std::string> requested_paths() {
    std::ifstream in(fx() / "store-paths");
    std::vector<std::string> paths;
    // store-paths holds whitespace-separated triples of name, version and path. Sorting gives a
    // fixed order for the expected stdout and for the expected build-failure message.
    for (std::string name, version, path; in >> name >> version >> path;)
      if (name != "libgreet") paths.push_back(path);
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  // The summed FileSize of every NAR in the cache.
  static std::uint64_t cache_download_bytes() {
    std::uint64_t sum = 0;
    for (const auto& e : fs::directory_iterator(fx() / "cache")) {
      if (e.path().extension() != ".narinfo") continue;
      std::istringstream in(test_support::read_file(e.path()));
      for (std::string line; std::getline(in, line);)
        if (line.starts_with("FileSize: ")) sum += std::stoull(line.substr(10));
    }
    return sum;
  }

  static platform::Command realise(bool dry_run) {
    platform::Command c("nix-store");
    // "--" ends the options, so no store path can be read as one.
    c.args({"--log-format", "internal-json", "--realise"});
    if (dry_run) c.arg("--dry-run");
    return c.arg("--").args(requested_paths());
  }

};

TEST_F(NixStoreTest, DryRunSizesAndRealiseTotalsMatchTheCache) {
  std::optional<std::uint64_t> download, unpacked;
  auto dry = platform::run_command_streaming(realise(true), [&](const std::string& line) {
    auto a = parse_nix_log_line(line);
    const auto* m = a ? a->get<Actions::Message>() : nullptr;
    if (!m || !m->msg.starts_with("these 4 paths will be fetched (")) return;
    auto open = m->msg.find('('), comma = m->msg.find(", "), close = m->msg.find(')');
    // For "(0.25 MiB download, 0.75 MiB unpacked)", the substring from open+1 up to the comma is
    // "0.25 MiB download". Dropping its last 9 characters leaves "0.25 MiB".
    download = parse_size_with_unit(m->msg.substr(open + 1, comma - open - 1 - 9));  // " download"
    unpacked =
        parse_size_with_unit(m->msg.substr(comma + 2, close - comma - 2 - 9));  // " unpacked"
  });
  ASSERT_TRUE(dry) << dry.error()->message();
  ASSERT_TRUE(dry->status.success()) << dry->err.bytes;
  ASSERT_TRUE(download && unpacked) << dry->err.bytes;
  // The tool prints MiB with two decimals.
  const double mib = 1048576;
  // A value printed to 0.01 MiB is off by up to half of that after rounding, and the extra byte
  // covers the conversion back to an integer.
  EXPECT_NEAR(static_cast<double>(*download), static_cast<double>(cache_download_bytes()),
              0.005 * mib + 1);
  EXPECT_GT(*unpacked, *download);

  RealiseTransfers table;
  ErrorMessageCollector errors;
  int entries = 0;
  auto real = platform::run_command_streaming(realise(false), [&](const std::string& line) {
    collect_error_message(errors, line);
    auto a = parse_nix_log_line(line);
    ASSERT_TRUE(a) << line;
    ++entries;
    if (const auto* r = a->get<Actions::Result>()) {
      if (r->type == kResultExpectedTotal && field_unsigned(r->fields, 0) == 101u)
        table.expected_download_bytes = field_unsigned(r->fields, 1);
    }
  });
  ASSERT_TRUE(real) << real.error()->message();
  ASSERT_TRUE(real->status.success()) << real->err.bytes;
  EXPECT_GT(entries, 0);
  EXPECT_TRUE(errors.messages.empty()) << errors.messages.front();
  // A file:// cache has no transfers: the announced total is all there is.
  auto totals = realisation_totals(table);
  EXPECT_EQ(totals.total_bytes, cache_download_bytes());
  EXPECT_EQ(totals.downloaded_bytes, 0u);
  std::string expected_out;
  for (const auto& p : requested_paths()) expected_out += p + "\n";
  EXPECT_EQ(real->out, expected_out);
}

TEST_F(NixStoreTest, AnUntrustedKeyFailsWithTheCollectedBuildError) {
  // Trusting a different key makes the cache's signatures fail verification, so every path fails.
  use_key(fx() / "other.pub");
  ErrorMessageCollector errors;
  auto run = platform::run_command_streaming(
      realise(false), [&](const std::string& line) { collect_error_message(errors, line); });
  ASSERT_TRUE(run) << run.error()->message();
  EXPECT_EQ(run->status.to_string(), "exit status: 1");
  auto paths = requested_paths();
  std::string expected = "build of ";
  // For sorted paths a, b this builds "build of 'a', 'b' failed".
  for (std::size_t i = 0; i < paths.size(); ++i) expected += (i ? ", '" : "'") + paths[i] + "'";
  expected += " failed";
  // The reason is only in Nix's warnings, one per path (in an order of its own).
  std::vector<std::string> warnings;
  for (const auto& p : paths)
    warnings.push_back("warning: the substitute for '" + p + "' from 'file://" +
                       (fx() / "cache").string() +
                       "' is not signed by any of the keys in 'trusted-public-keys'");
  auto texts = summarize_command_failure(errors, *run, "nix-store --realise");
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), expected);
  // The order of the warnings after the build error is the tool's own, so both sides are sorted
  // before comparing.
  std::vector<std::string> rest(texts.begin() + 1, texts.end());
  std::sort(rest.begin(), rest.end());
  std::sort(warnings.begin(), warnings.end());
  EXPECT_EQ(rest, warnings);
}

}  // namespace
}  // namespace tep_nix
