#include "open/orv-tools/src/name_matcher.hpp"

#include <gtest/gtest.h>

namespace orv_tools {
namespace {

struct MatchCase {
  std::string pattern;
  std::string name;
  bool matches;
};

TEST(NameMatcherTest, MatchesNamesByTheListRules) {
  const MatchCase cases[] = {
      {"*.conf", "a.conf", true},
      {"*.conf", ".conf", true},
      {"*.conf", "a.confx", false},
      {"*", ".hidden", true},
      {"?", "a", true},
      {"?", "ab", false},
      {"?", "\xC3\xA9", true},
      {"a?c",
       "a\xFF"
       "c",
       true},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "ax", false},
      {"[^a]", "b", true},
      {"[]]", "]", true},
      {"[a-]", "-", true},
      {"[{]", "{", true},
      {"{a,b}c", "bc", true},
      {"{a,b}c", "cc", false},
      {"{,x}y", "y", true},
      {"{*.c,*.h}", "m.h", true},
      {"a,b", "a,b", true},
      {"a**b", "axxb", true},
      {"**", "anything", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"Case", "case", false},
      {"#notes", "#notes", false},
      {"\\#notes", "#notes", true},
      {"!keep", "keep", false},
      {"!keep", "!keep", false},
      {"\\!keep", "!keep", true},
      {"a  ", "a", true},
      {"a\\ ", "a ", true},
      {"a\\ ", "a", false},
      {" \t", " ", false},
      {"a\r", "a", true},
      {"a[\t]", "a\t", true},
      {"x*y*z", "xyzyz", true},
      {"x*y*z", "xyzy", false},
  };
  for (const auto& c : cases) {
    auto m = NameMatcher::compile(c.pattern);
    ASSERT_TRUE(m) << c.pattern << ": " << m.error().message();
    EXPECT_EQ(m->matches(c.name), c.matches)
        << "pattern '" << c.pattern << "' name '" << c.name << "'";
  }
}

TEST(NameMatcherTest, RejectsPatternsWithTheMatchersTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"a[",
       "error parsing glob 'a[': error parsing glob '**/a[': unclosed character class; "
       "missing ']'"},
      {"a[  ",
       "error parsing glob 'a[': error parsing glob '**/a[': unclosed character class; "
       "missing ']'"},
      {"[z-a]",
       "error parsing glob '[z-a]': error parsing glob '**/[z-a]': invalid character "
       "range"},
      {"a}",
       "error parsing glob 'a}': error parsing glob '**/a}': unopened alternate group; "
       "missing '{' (maybe escape '}' with '[}]'?)"},
      {"{a",
       "error parsing glob '{a': error parsing glob '**/{a': unclosed alternate group; "
       "missing '}' (maybe escape '{' with '[{]'?)"},
      {"{a,{b}}",
       "error parsing glob '{a,{b}}': error parsing glob '**/{a,{b}}': nested "
       "alternate groups are not allowed"},
      {"a\\", "error parsing glob 'a\\': error parsing glob '**/a\\': dangling '\\'"},
  };
  for (const auto& [pattern, message] : cases) {
    auto m = NameMatcher::compile(pattern);
    ASSERT_FALSE(m) << pattern;
    EXPECT_EQ(m.error().message(), message);
  }
}

}  // namespace
}  // namespace orv_tools
