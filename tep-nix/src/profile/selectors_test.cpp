/*
 * Tests both selector parsers side by side. The accepted rows must give the same kind and number
 * from each parser. Every rejected text must produce each parser's exact usage message with the
 * text unchanged. "next" is accepted only as a generation selector, and its base error has a
 * tuple-style debug form and no source.
 */
#include "tep-nix/src/profile/selectors.hpp"

#include <gtest/gtest.h>

namespace tep_nix {
namespace {

using G = GenerationSelector;
using B = BaseSelector;

TEST(Selectors, Accepted) {
  // 4294967295 is the largest uint32_t and is the upper bound of the accepted range.
  const std::tuple<const char*, G, B> rows[] = {
      {"current", G::current(), B::current()},
      {"latest", G::latest(), B::latest()},
      {"1", G::of_number(1), B::of_number(1)},
      {"+7", G::of_number(7), B::of_number(7)},
      {"0007", G::of_number(7), B::of_number(7)},
      {"4294967295", G::of_number(4294967295u), B::of_number(4294967295u)},
  };
  for (const auto& [text, g, b] : rows) {
    EXPECT_EQ(parse_generation_selector(text), g) << text;
    EXPECT_EQ(parse_base_selector(text), b) << text;
  }
  EXPECT_EQ(parse_generation_selector("next"), G::next());
}

TEST(Selectors, RejectedWithTheCheckMessage) {
  // The rows cover zero, surrounding spaces, wrong case, signs, lone and doubled '+', non-decimal
  // forms, 4294967296 (one past the uint32_t maximum) and trailing text.
  const char* rows[] = {"0", "",    " 1",  "1 ",  "Current", "LATEST",     "-3",    "+",
                        "-", "++7", "+-1", "1.0", "0x10",    "4294967296", "7-link"};
  for (const char* text : rows) {
    auto g = parse_generation_selector(text);
    ASSERT_FALSE(g) << text;
    EXPECT_EQ(g.error().text(), text);
    EXPECT_EQ(g.error().message(), std::string("invalid generation selector '") + text +
                                       "': expected 'current', 'latest', 'next', or a positive "
                                       "integer");
    auto b = parse_base_selector(text);
    ASSERT_FALSE(b) << text;
    EXPECT_EQ(b.error().message(), std::string("invalid base selector `") + text +
                                       "` (expected `current`, `latest`, or a positive integer)");
  }
}

TEST(Selectors, NextIsOnlyAGenerationSelector) {
  auto b = parse_base_selector("next");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "next");
  EXPECT_EQ(b.error().debug(), "BaseSelectorParseError(\"next\")");
  EXPECT_EQ(b.error().source(), nullptr);
  EXPECT_EQ(parse_generation_selector("nExt").error().debug(), "ParseSelectorError(\"nExt\")");
}

}  // namespace
}  // namespace tep_nix
