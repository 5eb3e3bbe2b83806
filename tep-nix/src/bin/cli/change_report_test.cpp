/*
 * Checks the lines report_profile_change logs and the block kept_packages_warning returns. A sink
 * installed on the text logger captures the diagnostic target's INFO events. The cases cover byte
 * ordering of names, escaping of values that could otherwise add lines, and the one-line report
 * for no change.
 */
#include "tep-nix/src/bin/cli/change_report.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "platform/log/logger.hpp"

namespace tep_nix::cli {
namespace {

// Keeps the messages of the diagnostic target's INFO events.
class Recorder final : public platform::log::Sink {
 public:
  bool enabled(platform::log::Level, std::string_view) const noexcept override { return true; }
  platform::log::Level max_level() const noexcept override { return platform::log::Level::Trace; }
  // Other levels and targets are dropped, so only report lines are compared.
  void write(const platform::log::Record& r) noexcept override {
    if (r.level == platform::log::Level::Info && r.target == "tep_nix_cli_diagnostic")
      lines->emplace_back(r.message);
  }
  // Shared so the test can still read the lines after the sink itself has been moved into the
  // logger.
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
};

std::vector<std::string> report(const PackageChanges& c) {
  // The sink is installed once, on the first call, and stays for the rest of the test binary;
  // every later call only clears and reads the shared vector.
  static std::shared_ptr<std::vector<std::string>> lines = [] {
    auto sink = std::make_unique<Recorder>();
    auto l = sink->lines;
    platform::log::text_logger().install(std::move(sink));
    return l;
  }();
  // Clearing first keeps each report's lines apart from those of earlier calls.
  lines->clear();
  report_profile_change(c);
  return *lines;
}

TEST(ReportProfileChange, GroupsInByteOrderOfNames) {
  PackageChanges c;
  // Byte order puts "Foo" before "foo", since uppercase letters have lower codes, and "foo" before
  // "foo-bar", since a prefix sorts first.
  c.added = {{"foo-bar", "1"}, {"foo", "2"}, {"Foo", "3"}};
  c.removed = {{"zz", "9"}, {"aa", "8"}};
  c.changed = {{"hello", "2.1", "2.1", "/nix/store/a", "/nix/store/b"},
               {"bash", "1.0", "1.0.0", "/nix/store/c", "/nix/store/d"}};
  EXPECT_EQ(report(c), (std::vector<std::string>{
                           "Profile change: +3 added, -2 removed, 2 changed",
                           "  + Foo 3",
                           "  + foo 2",
                           "  + foo-bar 1",
                           "  - aa 8",
                           "  - zz 9",
                           "  ~ bash: 1.0 -> 1.0.0",
                           "  ~ hello: 2.1 (store path changed)",
                       }));
}

TEST(ReportProfileChange, NamesAndVersionsFromAnIndexCannotAddLines) {
  PackageChanges c;
  // The newline in the name would otherwise start a line that looks like a removal; escaped, it
  // stays inside one line.
  c.added = {{"evil\n  - core", "1\t\x1b[2J"}};
  c.changed = {{"x\ny", "1\n", "2\n", "/nix/store/a", "/nix/store/b"}};
  EXPECT_EQ(report(c), (std::vector<std::string>{
                           "Profile change: +1 added, -0 removed, 1 changed",
                           "  + evil\\n  - core 1\\t\\u{1b}[2J",
                           "  ~ x\\ny: 1\\n -> 2\\n",
                       }));
  EXPECT_EQ(kept_packages_warning({{"a\nb", "1\n"}}),
            "Warning: 1 package(s) kept at installed version (absent from the indexes or no "
            "in-pin upgrade available):\n  ! a\\nb 1\\n\n");
}

TEST(ReportProfileChange, NothingChangedIsOneLine) {
  EXPECT_EQ(report({}), (std::vector<std::string>{"Profile unchanged."}));
}

TEST(KeptPackagesWarning, HeadingCountThenNamesInByteOrderWithFinalNewline) {
  EXPECT_EQ(kept_packages_warning({{"foo", "2.3"}, {"bar", "1.0"}}),
            "Warning: 2 package(s) kept at installed version (absent from the indexes or no "
            "in-pin upgrade available):\n  ! bar 1.0\n  ! foo 2.3\n");
  // The name starting with a byte above 0x7f sorts after both ASCII names, and "a" comes before
  // "ab".
  EXPECT_EQ(kept_packages_warning({{"\xc3\xa9t\xc3\xa9", "1"}, {"ab", "2"}, {"a", "3"}}),
            "Warning: 3 package(s) kept at installed version (absent from the indexes or no "
            "in-pin upgrade available):\n  ! a 3\n  ! ab 2\n  ! \xc3\xa9t\xc3\xa9 1\n");
}

}  // namespace
}  // namespace tep_nix::cli
