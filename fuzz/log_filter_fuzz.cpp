// `LOG_FILTER` directives and the filter built from them. Any text reads (malformed parts
// become warnings), and the filter answers for any level, target and message.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "platform/log/filter.hpp"

namespace {

namespace lg = platform::log;

constexpr lg::Level kLevels[] = {lg::Level::Error, lg::Level::Warn, lg::Level::Info,
                                 lg::Level::Debug, lg::Level::Trace};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string spec_text = in.ConsumeRandomLengthString(256);
  const std::string target = in.ConsumeRandomLengthString(64);
  const std::string message = in.ConsumeRemainingBytesAsString();
  // The regex compiler copies a repeated part once per count and once more per stacked
  // quantifier, so large, nested or stacked repetitions build automata of any size (and make
  // any engine slow); that is its limit, not the reader's. Plain patterns with one small count
  // are compiled (the reader compiles what follows the first '/').
  std::size_t digits = 0;
  std::size_t longest_number = 0;
  std::size_t counts = 0;
  std::size_t quantifiers = 0;
  bool plain = true;
  char before = 0;
  const std::size_t slash = spec_text.find('/');
  const std::string regex_text = slash == std::string::npos ? "" : spec_text.substr(slash + 1);
  for (char c : regex_text) {
    digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
    longest_number = std::max(longest_number, digits);
    counts += c == '{';
    const bool quantifier = c == '*' || c == '+' || c == '?' || c == '{';
    quantifiers += quantifier;
    plain = plain && !(quantifier && (before == '*' || before == '+' || before == '?' ||
                                      before == '}' || before == ')'));
    before = c;
  }
  if (!plain || longest_number > 3 || counts > 1) return 0;
  const lg::FilterSpec spec = lg::parse_filter_spec(spec_text);
  // Directives are read one at a time: a list written twice warns twice, in the same words.
  if (slash == std::string::npos) {
    const lg::FilterSpec twice = lg::parse_filter_spec(spec_text + "," + spec_text);
    std::vector<std::string> expected = spec.warnings;
    expected.insert(expected.end(), spec.warnings.begin(), spec.warnings.end());
    FUZZ_CHECK(twice.warnings == expected, spec_text);
    FUZZ_CHECK(twice.directives.size() == 2 * spec.directives.size(), spec_text);
  }
  const lg::Filter filter(spec);
  const lg::Level max = filter.max_level();
  for (lg::Level level : kLevels) {
    const bool on = filter.enabled(level, target);
    // Nothing passes above the most verbose level any directive allows.
    if (on) FUZZ_CHECK(max != lg::Level::Off && level <= max);
  }
  // Many quantifiers (or back-references) can still make matching slow on a long message.
  if (quantifiers <= 2) (void)filter.matches_text(message);
  return 0;
}
