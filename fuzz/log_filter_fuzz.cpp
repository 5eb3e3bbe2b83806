// `LOG_FILTER` directives and the filter built from them. Any text reads (malformed parts
// become warnings), and the filter answers for any level, target and message.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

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
  // Counts of more than a few digits make the regex compiler build automata of any size; that
  // is its limit, not the reader's.
  if (std::size_t slash = spec_text.find('/'); slash != std::string::npos) {
    std::size_t run = 0;
    for (char c : spec_text.substr(slash)) {
      run = (c >= '0' && c <= '9') ? run + 1 : 0;
      if (run > 3) return 0;
    }
  }
  const lg::FilterSpec spec = lg::parse_filter_spec(spec_text);
  for (const std::string& w : spec.warnings) FUZZ_CHECK(!w.empty());
  const lg::Filter filter(spec);
  const lg::Level max = filter.max_level();
  for (lg::Level level : kLevels) {
    const bool on = filter.enabled(level, target);
    // Nothing passes above the most verbose level any directive allows.
    if (on) FUZZ_CHECK(max != lg::Level::Off && level <= max);
  }
  // Stacked quantifiers and back-references can make any regex engine slow; plain patterns
  // meet the whole message.
  bool plain = true;
  std::size_t quantifiers = 0;
  char before = 0;
  for (char c : spec.regex_text) {
    const bool quantifier = c == '*' || c == '+' || c == '?' || c == '{';
    quantifiers += quantifier;
    plain = plain && !(quantifier && (before == '*' || before == '+' || before == '?' ||
                                      before == '}' || before == ')'));
    before = c;
  }
  if (plain && quantifiers <= 2) (void)filter.matches_text(message);
  return 0;
}
