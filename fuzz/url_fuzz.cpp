// URLs: the shared URL layer against node's `URL` class (an independent implementation of the
// same Standard), the pool addresses of the stock configuration and the source URL check of
// the server registry. Without node the comparison is left out, with the reason printed once.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "fuzz/check.hpp"
#include "open/utils/config-migration/src/pool_url.hpp"
#include "platform/core/text.hpp"
#include "platform/url/testing/node_oracle.hpp"
#include "platform/url/url.hpp"
#include "tep-nix/src/servers_config/servers_config.hpp"

namespace {

namespace url = platform::url;
using Parsed = std::expected<url::Url, std::string>;

url::testing::NodeUrlOracle* node() {
  static std::unique_ptr<url::testing::NodeUrlOracle> oracle = [] {
    std::string why_not;
    auto started = url::testing::NodeUrlOracle::start(why_not);
    if (!started) std::fprintf(stderr, "url fuzz: %s\n", why_not.c_str());
    return started;
  }();
  return oracle.get();
}

bool is_dot_segment(std::string_view s) {
  std::string lower(s);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "." || lower == ".." || lower == "%2e" || lower == ".%2e" || lower == "%2e." ||
         lower == "%2e%2e";
}

// After the parser's first steps: C0 controls and spaces at the ends and every tab and line
// break dropped.
bool has_dot_segment(std::string_view raw) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find_first_of("/\\?#", start);
    if (is_dot_segment(text.substr(start, end == text.npos ? text.npos : end - start))) return true;
    if (end == text.npos) break;
    start = end + 1;
  }
  return false;
}

// Where the two may differ (see url.hpp and the URL table test): libidn2 refuses some
// international domains that node's UTS #46 accepts (symbols outside IDNA2008, labels longer
// than 63 bytes, hyphen rules); and node's dot-segment handling departs from the Standard in a
// few corners ("sc://h/.." is "sc://h/" by the Standard, "sc://h" by node; node keeps the final
// "." of "https://h/x/.t://.#f"), where the two differ in the path alone.
bool known_divergence(std::string_view text, const Parsed& ours,
                      const std::optional<std::string>& theirs) {
  if (!theirs) return false;
  if (!ours) return ours.error() == "invalid international domain name";
  if (ours->opaque_path || !has_dot_segment(text)) return false;
  url::Url bare = *ours;
  bare.path.clear();
  bare.query.reset();
  bare.fragment.reset();
  const std::string prefix = bare.href();
  std::string suffix;
  if (ours->query) suffix += "?" + *ours->query;
  if (ours->fragment) suffix += "#" + *ours->fragment;
  return theirs->size() >= prefix.size() + suffix.size() && theirs->starts_with(prefix) &&
         theirs->ends_with(suffix);
}

std::string shown(const Parsed& u) { return u ? "\"" + u->href() + "\"" : "failure: " + u.error(); }

void check_against_node(std::string_view text, const Parsed& ours) {
  if (!platform::is_valid_utf8(text)) {
    FUZZ_CHECK(!ours && ours.error() == "not valid UTF-8", shown(ours));
    return;
  }
  url::testing::NodeUrlOracle* oracle = node();
  if (oracle == nullptr) return;
  auto answer = oracle->parse(text);
  // A node that stops is replaced by the oracle (which says so on stderr); only an input that
  // a fresh node cannot answer either is reported here.
  FUZZ_CHECK(answer.answered, "no node answers the input \"" + std::string(text) + "\"");
  std::optional<std::string> mine;
  if (ours) mine = ours->href();
  if (mine == answer.href || known_divergence(text, ours, answer.href)) return;
  FUZZ_CHECK(mine == answer.href, "input \"" + std::string(text) + "\": ours " + shown(ours) +
                                      ", node's " + answer.href.value_or("failure"));
}

// A serialized URL reads back as itself.
void check_round_trip(const Parsed& ours) {
  if (!ours) return;
  const std::string href = ours->href();
  auto again = url::parse_absolute(href);
  FUZZ_CHECK(again && again->href() == href, href + " reads as " + shown(again));
}

// A written pool reads again as the same pool: the same text, host and port.
void check_pool(std::string_view text) {
  auto pool = config_migration::parse_pool_url(text);
  if (!pool) return;
  const std::string serialization = pool->serialization();
  // A URL without an authority can lose the "://" that made the text read with its own scheme
  // ("sc:/a://../b" is "sc:/a/b"); read again, its serialization gets the default scheme.
  if (serialization.find("://") == std::string::npos) {
    FUZZ_CHECK(!pool->parts.host, serialization);
    return;
  }
  auto again = config_migration::parse_pool_url(serialization);
  FUZZ_CHECK(again.has_value(), serialization);
  FUZZ_CHECK(again->serialization() == serialization, serialization);
  FUZZ_CHECK(again->host() == pool->host() && again->parts.port == pool->parts.port,
             serialization);
}

// Every http(s) URL is accepted (it always has a host); every URL of another scheme but file
// gets the unsupported-scheme message, opaque ones included; a file URL is accepted only in the
// form the fetcher reads as it stands.
void check_source_url(std::string_view text, const Parsed& ours) {
  auto verdict = tep_nix::validate_source_url("feed_url", text);
  if (!ours) {
    FUZZ_CHECK(!verdict, std::string(text));
    return;
  }
  const std::string& scheme = ours->scheme;
  if (scheme == "http" || scheme == "https") {
    FUZZ_CHECK(verdict.has_value(), verdict.error());
  } else if (scheme == "file") {
    if (verdict)
      FUZZ_CHECK(text.starts_with("file:///") && text.find_first_of("%?#") == text.npos,
                 std::string(text));
  } else {
    FUZZ_CHECK(!verdict && verdict.error() == "feed_url '" + std::string(text) +
                                                  "' has unsupported scheme '" + scheme +
                                                  "' (expected http, https, or file)",
               verdict ? std::string(text) : verdict.error());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  const Parsed ours = url::parse_absolute(text);
  check_against_node(text, ours);
  check_round_trip(ours);
  check_pool(text);
  check_source_url(text, ours);
  return 0;
}
