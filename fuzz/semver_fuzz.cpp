// Versions and version requirements. A strict version prints back as the very text it was
// read from; a published version reads strictly once printed; the orderings are consistent
// orders; a bare wildcard requirement admits exactly the versions without a pre-release.
#include <fuzzer/FuzzedDataProvider.h>

#include <compare>
#include <cstdint>
#include <string>

#include "fuzz/check.hpp"
#include "platform/semver/requirement.hpp"
#include "platform/semver/version.hpp"

namespace {

namespace sv = platform::semver;

std::strong_ordering reversed(std::strong_ordering o) { return 0 <=> o; }

// A version from the text: strictly if it reads so, else the published reading.
std::optional<sv::Version> read_version(std::string_view text) {
  auto strict = sv::parse_version(text);
  if (strict) {
    FUZZ_CHECK(sv::to_string(*strict) == text, std::string(text));
    return strict;
  }
  auto published = sv::parse_package_version(text);
  if (published) {
    const std::string printed = sv::to_string(*published);
    auto again = sv::parse_version(printed);
    FUZZ_CHECK(again.has_value() && *again == *published, printed);
  }
  return published;
}

void check_orderings(const sv::Version& a, const sv::Version& b) {
  FUZZ_CHECK(sv::compare_full(a, a) == std::strong_ordering::equal);
  FUZZ_CHECK(sv::compare_precedence(a, b) == reversed(sv::compare_precedence(b, a)));
  FUZZ_CHECK(sv::compare_build(a, b) == reversed(sv::compare_build(b, a)));
  FUZZ_CHECK(sv::compare_full(a, b) == reversed(sv::compare_full(b, a)));
  FUZZ_CHECK((sv::compare_full(a, b) == std::strong_ordering::equal) == (a == b),
             sv::to_string(a) + " vs " + sv::to_string(b));
  // Full comparison refines precedence.
  if (sv::compare_precedence(a, b) != std::strong_ordering::equal)
    FUZZ_CHECK(sv::compare_full(a, b) == sv::compare_precedence(a, b));
}

void check_requirement(const sv::Requirement& req, const sv::Version& v) {
  const bool ok = sv::matches(req, v);
  if (req.comparators.empty()) FUZZ_CHECK(ok == v.pre.empty(), sv::to_string(v));
  if (ok && !v.pre.empty()) {
    bool named = false;
    for (const sv::Comparator& c : req.comparators)
      named = named || (c.major == v.major && c.minor == v.minor && c.patch == v.patch &&
                        !c.pre.empty());
    FUZZ_CHECK(named, sv::to_string(v));
  }
  // Build metadata never decides.
  sv::Version bare = v;
  bare.build.clear();
  FUZZ_CHECK(sv::matches(req, bare) == ok, sv::to_string(v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string first = in.ConsumeRandomLengthString();
  const std::string second = in.ConsumeRandomLengthString();
  const std::string requirement = in.ConsumeRemainingBytesAsString();
  auto a = read_version(first);
  auto b = read_version(second);
  if (a && b) check_orderings(*a, *b);
  auto req = sv::parse_requirement(requirement);
  if (req && a) check_requirement(*req, *a);
  return 0;
}
