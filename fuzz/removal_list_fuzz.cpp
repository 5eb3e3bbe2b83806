// The removal list of `copy`: lines and patterns from the list file, matched against names of
// the destination. Compiling and matching never fault; the line recorded for a path reads back
// to that path's directory and to a pattern that matches its name and no other name.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz/check.hpp"
#include "open/orv-tools/src/removal_list.hpp"

namespace {

using orv_tools::NameMatcher;

void check_pattern(std::string_view pattern, std::string_view name) {
  auto matcher = NameMatcher::compile(pattern);
  // A negated pattern is refused exactly when the pattern it negates is.
  if (!pattern.starts_with('!') && !pattern.starts_with('#'))
    FUZZ_CHECK(NameMatcher::compile("!" + std::string(pattern)).has_value() == matcher.has_value(),
               std::string(pattern));
  if (!matcher) return;
  (void)matcher->matches(name);
}

void check_list_line(std::string_view line, std::string_view name) {
  auto parsed = orv_tools::parse_removal_line(line, 1);
  if (!parsed || !*parsed) return;
  FUZZ_CHECK(!(*parsed)->dir.is_absolute());
  check_pattern((*parsed)->pattern, name);
}

// The recorded entry `rel`: its line must remove exactly that entry.
void check_recorded(std::string_view rel_text, std::string_view other) {
  const std::filesystem::path rel(rel_text);
  if (rel_text.empty() || rel.is_absolute() || orv_tools::removal_line_refusal(rel)) return;
  std::vector<std::string> parts;
  for (const auto& part : rel)
    if (!part.empty() && part != ".") parts.push_back(part.string());
  if (parts.empty()) return;
  for (const auto& part : parts)
    if (part == "..") return;
  const std::string line = orv_tools::removal_line_for(rel);
  auto parsed = orv_tools::parse_removal_line(line, 1);
  FUZZ_CHECK(parsed.has_value() && parsed->has_value(), line);
  std::filesystem::path dir;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) dir /= parts[i];
  FUZZ_CHECK((*parsed)->dir == dir, line);
  auto matcher = NameMatcher::compile((*parsed)->pattern);
  FUZZ_CHECK(matcher.has_value(), line);
  FUZZ_CHECK(matcher->matches(parts.back()), line);
  if (other != parts.back()) FUZZ_CHECK(!matcher->matches(other), line + " matched " + std::string(other));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string first = in.ConsumeRandomLengthString();
  const std::string second = in.ConsumeRemainingBytesAsString();
  check_pattern(first, second);
  check_list_line(first, second);
  check_recorded(first, second);
  return 0;
}
