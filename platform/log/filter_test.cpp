/*
 * Tests what the directive parser produces, warnings included, for sample texts. It also checks
 * the longest-prefix choice in enabled, that set_default_level overwrites only the bare directive,
 * and that the regular expression is applied to the message. Each table case prints its input when
 * it fails.
 */
#include "platform/log/filter.hpp"

#include <gtest/gtest.h>

namespace platform::log {
namespace {

TEST(FilterSpec, Directives) {
  struct Case {
    const char* spec;
    std::vector<Directive> directives;
    std::vector<std::string> warnings;
  };
  // "a=loud,b=info" keeps its good part. "a=b=info,,c" rejects the part with two '=' and skips the
  // empty part, yet still takes c as a bare target at Trace.
  const Case cases[] = {
      {"", {}, {}},
      {"info", {{std::nullopt, Level::Info}}, {}},
      {"WARN", {{std::nullopt, Level::Warn}}, {}},
      {"orv_tools::copy", {{"orv_tools::copy", Level::Trace}}, {}},
      {"orv_tools::backup=off,orv_tools=Debug",
       {{"orv_tools::backup", Level::Off}, {"orv_tools", Level::Debug}},
       {}},
      {"a=loud,b=info", {{"b", Level::Info}}, {"invalid logging spec 'loud'"}},
      {"a=b=info,,c", {{"c", Level::Trace}}, {"invalid logging spec 'a=b=info'"}},
      {"info/a/b", {}, {"invalid logging spec 'info/a/b' (too many '/'s)"}},
  };
  for (const Case& c : cases) {
    FilterSpec spec = parse_filter_spec(c.spec);
    EXPECT_EQ(spec.directives, c.directives) << c.spec;
    EXPECT_EQ(spec.warnings, c.warnings) << c.spec;
  }
  // A bad regex leaves the directive before the '/' in place, so the result is one directive next
  // to one warning.
  FilterSpec bad_regex = parse_filter_spec("info/(");
  ASSERT_EQ(bad_regex.warnings.size(), 1u);
  EXPECT_TRUE(bad_regex.warnings[0].starts_with("invalid regex filter - ")) << bad_regex.warnings[0];
  EXPECT_EQ(bad_regex.directives.size(), 1u);
}

TEST(Filter, LongestMatchingPrefixDecides) {
  Filter f(parse_filter_spec("warn,orv_tools=debug,orv_tools::backup=off"));
  struct Case {
    Level level;
    const char* target;
    bool enabled;
  };
  // An Error on the backup target is off because its longer prefix beats the shorter debug one. A
  // target that no prefix matches falls back to warn.
  const Case cases[] = {
      {Level::Debug, "orv_tools::copy", true},  {Level::Trace, "orv_tools::copy", false},
      {Level::Error, "orv_tools::backup", false}, {Level::Info, "config_migration", false},
      {Level::Warn, "config_migration", true},  {Level::Debug, "orv_tools", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled) << c.target << " " << level_name(c.level);
  }
  // Debug is the most verbose level among warn, debug and off.
  EXPECT_EQ(f.max_level(), Level::Debug);
}

TEST(Filter, DefaultLevelReplacesOnlyTheBareDirective) {
  Filter f(parse_filter_spec("warn,orv_tools::copy=info"));
  // Off replaces warn, but the prefix directive at info still lets Info through, so max_level
  // stays Info.
  f.set_default_level(Level::Off);  // -q
  EXPECT_FALSE(f.enabled(Level::Error, "orv_tools"));
  EXPECT_TRUE(f.enabled(Level::Info, "orv_tools::copy"));
  EXPECT_EQ(f.max_level(), Level::Info);

  Filter g(parse_filter_spec("warn"));
  g.set_default_level(Level::Info);
  EXPECT_TRUE(g.enabled(Level::Info, "anything"));

  Filter quiet;
  quiet.set_default_level(Level::Off);
  EXPECT_EQ(quiet.max_level(), Level::Off);
  // An empty filter has no bare directive to fall back on.
  EXPECT_FALSE(Filter().enabled(Level::Error, "x")) << "no directive passes nothing";
}

TEST(Filter, RegularExpressionMustMatchTheMessage) {
  Filter f(parse_filter_spec("info/peer [0-9]+"));
  EXPECT_TRUE(f.passes({Level::Info, "t", "connected to peer 12", {}}));
  EXPECT_FALSE(f.passes({Level::Info, "t", "connected", {}}));
  // The message matches, but Debug fails the info level.
  EXPECT_FALSE(f.passes({Level::Debug, "t", "peer 1", {}}));
}

TEST(FilterRegex, LongMessagesAndPosixSyntax) {
  Filter f(parse_filter_spec("info/a.*b"));
  // Twenty thousand 'a' with no 'b' must not match; appending one 'b' must.
  std::string long_message(20000, 'a');
  EXPECT_FALSE(f.matches_text(long_message));
  long_message.push_back('b');
  EXPECT_TRUE(f.matches_text(long_message));
  Filter alt(parse_filter_spec("info/^(done|failed) [0-9]+$"));
  EXPECT_TRUE(alt.matches_text("failed 12"));
  EXPECT_FALSE(alt.matches_text("failed x"));
  // The length is taken from the view, not from a terminating NUL.
  EXPECT_FALSE(Filter(parse_filter_spec("info/xyz")).matches_text(std::string_view("abxyz", 2)));
}

}  // namespace
}  // namespace platform::log
