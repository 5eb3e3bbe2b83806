/*
 * Tests `packages_from_index`: the message listing missing system names, and the fields and order
 * of the requests it builds on success.
 */
#include "tep-nix/src/resolve/local_index.hpp"

#include <gtest/gtest.h>

namespace tep_nix {
namespace {

// Builds a minimal entry whose store path comes from the name, e.g. "bash" gives
// "/nix/store/x-bash".
PackageEntry entry(std::string name, std::string version) {
  PackageEntry e;
  e.name = std::move(name);
  e.version = std::move(version);
  e.store_path = "/nix/store/x-" + e.name;
  e.cache = "https://cache";
  return e;
}

// The three cases cover an unordered list with a repeat, an empty index, and a name that differs
// from the entry only in letter case.
TEST(PackagesFromIndex, MissingSystemNamesAreSortedOnceEachCaseMatters) {
  struct Case {
    PackageEntries index;
    std::vector<std::string> system;
    std::string message;
  };
  // Case one: "c" is listed, but "b" and "a" are not, and "b" is given twice, so the message names
  // "a, b" once each and in order.
  const Case cases[] = {
      {{entry("c", "1")}, {"b", "a", "b"}, "system packages missing from index: a, b"},
      {{}, {"z"}, "system packages missing from index: z"},
      {{entry("Hello", "1")}, {"hello"}, "system packages missing from index: hello"},
  };
  // Every case must fail, and only the rendered message is compared.
  for (const Case& c : cases) {
    auto r = packages_from_index(c.index, c.system);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// "zlib" comes before "bash" in the input, so a result in that order shows that index order is
// kept rather than name order.
TEST(PackagesFromIndex, RequestsKeepIndexOrderAndEntryFields) {
  PackageEntry z = entry("zlib", "nightly");
  z.category = "lib";
  z.metadata["k"] = platform::json::Value(std::string("v"));
  // Only "bash" is a system package, so "zlib" must come out as User.
  auto r = packages_from_index({z, entry("bash", "5.2")}, {"bash"});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 2u);
  const PackageRequest& first = (*r)[0];
  EXPECT_EQ(first.name, "zlib");
  EXPECT_EQ(first.version, "nightly");
  EXPECT_EQ(first.store_path, "/nix/store/x-zlib");
  EXPECT_EQ(first.category, "lib");
  EXPECT_EQ(first.installed_by, InstalledBy::User);
  EXPECT_EQ(first.installed_from, "local");
  // An entry never carries a pin into its request.
  EXPECT_FALSE(first.pinned.has_value());
  // Metadata is moved across whole, so the map must compare equal to the entry's.
  EXPECT_EQ(first.metadata, z.metadata);
  EXPECT_EQ((*r)[1].name, "bash");
  EXPECT_EQ((*r)[1].installed_by, InstalledBy::System);
}

}  // namespace
}  // namespace tep_nix
