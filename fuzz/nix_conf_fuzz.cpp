// nix.conf as found on the device, edited to register a binary cache. Adding the same cache
// again changes nothing, the result holds both values, and lines
// that are no setting of either key stay as they were, in order.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "platform/core/text.hpp"
#include "tep-nix/src/registration/nix_conf.hpp"

namespace {

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (end < text.size() && line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

bool mentions_a_key(const std::string& line) {
  return line.find(tep_nix::kSubstitutersKey) != std::string::npos ||
         line.find(tep_nix::kTrustedKeysKey) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string url = in.ConsumeRandomLengthString(64);
  const std::string key = in.ConsumeRandomLengthString(64);
  const std::string old_text = in.ConsumeRemainingBytesAsString();
  if (!tep_nix::check_nix_conf_value("cache URL", url)) return 0;
  if (!tep_nix::check_nix_conf_value("cache public key", key)) return 0;
  if (!platform::is_valid_utf8(old_text)) return 0;

  const std::string once = tep_nix::add_nix_conf_substituter(old_text, url, key);
  const std::string shown =
      "url " + url + "\nkey " + key + "\nold:\n" + old_text + "\nnew:\n" + once;
  FUZZ_CHECK(once.ends_with('\n'), shown);
  FUZZ_CHECK(platform::is_valid_utf8(once));
  // Only a '\r' right before '\n' belongs to the line end, so a line that still ends in '\r'
  // loses one more at each edit; any other text is a fixed point after one edit.
  bool cr_at_line_end = false;
  for (const std::string& line : lines_of(old_text)) cr_at_line_end |= line.ends_with('\r');
  if (!cr_at_line_end)
    FUZZ_CHECK(tep_nix::add_nix_conf_substituter(once, url, key) == once, shown);

  // Both values stand as whole tokens of the output.
  auto has_token = [&](const std::string& value) {
    for (const std::string& line : lines_of(once)) {
      std::size_t at = line.find(value);
      while (at != std::string::npos) {
        const bool starts = at == 0 || line[at - 1] == ' ';
        const std::size_t end = at + value.size();
        const bool ends = end == line.size() || line[end] == ' ';
        if (starts && ends) return true;
        at = line.find(value, at + 1);
      }
    }
    return false;
  };
  FUZZ_CHECK(has_token(url), shown);
  FUZZ_CHECK(has_token(key), shown);

  // Compared without their '\r's at the end: the last line gains a '\n', which turns its
  // last '\r' into part of the line end.
  auto bare = [](std::string line) {
    while (line.ends_with('\r')) line.pop_back();
    return line;
  };
  const auto before = lines_of(old_text);
  const auto after = lines_of(once);
  std::size_t j = 0;
  for (const std::string& line : before) {
    if (mentions_a_key(line)) continue;
    while (j < after.size() && bare(after[j]) != bare(line)) ++j;
    FUZZ_CHECK(j < after.size(), shown);
    ++j;
  }
  return 0;
}
