/*
 * Checks load_gc_config on object and array forms, a missing file, refused inputs and an
 * unreadable path. Also checks how effective_gc_config applies overrides.
 */
#include "tep-nix/src/gc/gc_config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tep-nix/src/gc/gc_command.hpp"
#include "tests/support/temp_dir.hpp"

namespace tep_nix {
namespace {

using test_support::TempDir;

// Builds the expected value positionally, in GcConfig's field order.
GcConfig config(std::uint32_t keep, std::optional<std::uint32_t> days,
                std::vector<std::uint32_t> listed, PeriodicGc periodic = PeriodicGc::Enabled) {
  return GcConfig{keep, days, std::move(listed), periodic};
}

TEST(GcConfig, AcceptedForms) {
  struct Case {
    const char* text;
    GcConfig expected;
  };
  // The array form fills fields by position and may stop early, leaving later fields at their
  // defaults. 4294967295, the largest uint32, is accepted, and unknown keys such as other are
  // ignored.
  const Case cases[] = {
      {"{}", config(2, std::nullopt, {})},
      {" {\"keep_days\": null, \"other\": 1} \n", config(2, std::nullopt, {})},
      {R"({"keep_generations":0,"keep_days":7,"protected_generations":[5,1],"periodic":"disabled"})",
       config(0, 7, {5, 1}, PeriodicGc::Disabled)},
      {R"([3, 4294967295, [9]])", config(3, 4294967295u, {9})},
      {R"([1, null, [], "enabled"])", config(1, std::nullopt, {})},
  };
  TempDir dir;
  for (const auto& c : cases) {
    test_support::write_file(dir / "gc.json", c.text);
    auto loaded = load_gc_config(dir / "gc.json");
    ASSERT_TRUE(loaded) << c.text << ": " << loaded.error().message();
    EXPECT_EQ(*loaded, c.expected) << c.text;
  }
}

// A nonexistent path yields the defaults: keep 2, no keep_days and no protected list.
TEST(GcConfig, AMissingFileIsTheDefaults) {
  TempDir dir;
  auto loaded = load_gc_config(dir / "absent.json");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, config(2, std::nullopt, {}));
}

TEST(GcConfig, RefusedForms) {
  struct Case {
    const char* text;
    const char* message_part;
  };
  // Refused: any repeated key, even an unknown one. Periodic names are lowercase and
  // case-sensitive. keep_generations has a default but does not accept null. -1 and 2^32 are
  // outside uint32. Trailing content and empty input fail too.
  const Case cases[] = {
      {R"({"keep_generations": 1, "keep_generations": 2})", "duplicate field `keep_generations`"},
      {R"({"other": 1, "other": 2})", "duplicate field `other`"},
      {R"({"periodic": "weekly"})", "unknown variant `weekly`"},
      {R"({"periodic": "Enabled"})", "unknown variant `Enabled`"},
      {R"({"keep_generations": null})", "invalid type: null"},
      {R"({"keep_days": -1})", "invalid value"},
      {R"({"protected_generations": [4294967296]})", "invalid value"},
      {R"({} {})", "trailing characters"},
      {"", "EOF"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    test_support::write_file(dir / "gc.json", c.text);
    auto loaded = load_gc_config(dir / "gc.json");
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error().kind(), GcConfigError::Kind::Parse);
    std::string message = loaded.error().message();
    EXPECT_TRUE(
        message.starts_with("failed to parse gc config at " + (dir / "gc.json").string() + ": "))
        << message;
    EXPECT_NE(message.find(c.message_part), std::string::npos) << c.text << " -> " << message;
  }
}

TEST(GcConfig, AnUnreadableFileIsARead) {
  TempDir dir;
  // A directory at the path fails to read with EISDIR, which is a Read error rather than the
  // defaults.
  std::filesystem::create_directory(dir / "gc.json");
  auto loaded = load_gc_config(dir / "gc.json");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "failed to read gc config at " + (dir / "gc.json").string() +
                                          ": Is a directory (os error 21)");
  ASSERT_NE(loaded.error().source(), nullptr);
  EXPECT_EQ(loaded.error().source()->message(), "Is a directory (os error 21)");
}

TEST(GcConfig, CommandLineOverrides) {
  GcConfig file = config(4, 30, {5});
  GcOptions none;
  EXPECT_EQ(effective_gc_config(file, none), config(4, 30, {5}));
  // Zero overrides still apply because presence, not value, decides. An empty list, as in none,
  // keeps the file's list.
  GcOptions zeros;
  zeros.keep_generations = 0;
  zeros.keep_days = 0;
  EXPECT_EQ(effective_gc_config(file, zeros), config(0, 0u, {5}));
  GcOptions listed;
  listed.protected_generations = {1, 2};
  EXPECT_EQ(effective_gc_config(file, listed), config(4, 30, {1, 2}));
}

}  // namespace
}  // namespace tep_nix
