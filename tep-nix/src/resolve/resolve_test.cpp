/*
 * Exercises `resolve_manifest_packages` through small builders: installed entries, requests, and
 * single-entry indexes merged into a candidate set. The installed and requested helpers set
 * distinct categories, sources and strategies, so each assertion can show which side a field came
 * from. The tests cover request conflicts in check order, the decisions for removed, requested and
 * carried-over packages, upgrades filtered by source, age and pin, and failures with their
 * messages and logged warnings.
 */
#include "tep-nix/src/resolve/resolve.hpp"

#include <gtest/gtest.h>


#include "tests/support/log_capture.hpp"

namespace tep_nix {
namespace {


constexpr InstalledBy kUser = InstalledBy::User;
constexpr InstalledBy kSystem = InstalledBy::System;

// Defaults to source "own" and sets a category and the Reboot strategy, so a carried-over entry
// can be told apart from one built from a request or candidate.
ManifestPackage installed(std::string version, std::string store, InstalledBy by = kUser,
                          std::optional<std::string> pinned = std::nullopt,
                          std::string from = "own") {
  ManifestPackage p;
  p.version = std::move(version);
  p.store_path = std::move(store);
  p.installed_by = by;
  p.installed_from = std::move(from);
  p.pinned = std::move(pinned);
  p.category = "installed-category";
  p.upgrade_strategy = ApplyStrategy::Reboot;
  return p;
}

// Source "req" and "requested-category" mark fields that came from the request.
PackageRequest request(std::string name, std::string version, std::string store) {
  PackageRequest r;
  r.name = std::move(name);
  r.version = std::move(version);
  r.store_path = std::move(store);
  r.installed_from = "req";
  r.category = "requested-category";
  return r;
}

// One offered package; priority defaults to 0 unless a test sets it.
struct Offer {
  std::string name, version, store, source;
  std::uint32_t priority = 0;
};

// Each offer becomes its own fetched index with a single entry, marked with description "offered"
// and strategy Unknown, before merging.
CandidateSet candidates_of(const std::vector<Offer>& offers) {
  std::vector<FetchedIndex> indexes;
  for (const Offer& o : offers) {
    FetchedIndex f;
    f.source_id = o.source;
    f.priority = o.priority;
    PackageEntry e;
    e.name = o.name;
    e.version = o.version;
    e.store_path = o.store;
    e.description = "offered";
    e.install_strategy = ApplyStrategy::Unknown;
    f.index.packages.push_back(e);
    indexes.push_back(std::move(f));
  }
  return merge_index_packages(std::move(indexes));
}

Manifest base_of(std::vector<std::pair<std::string, ManifestPackage>> entries) {
  return manifest_from_entries(std::move(entries));
}

std::vector<std::string> names_of(const std::vector<PackageRequest>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.name);
  return out;
}

// Throws when the name is absent, so a missing package fails the test instead of reading a bad
// reference.
const PackageRequest& find(const ResolvedPackages& r, std::string_view name) {
  for (const auto& p : r.packages)
    if (p.name == name) return p;
  throw std::runtime_error("no package " + std::string(name));
}

// Each row is set up so that a different check order would report something else. For example,
// {"a", "a"} is both an add-and-remove and a repeated removal, and {"zz", "b", "b"} has an
// uninstalled name before the repeat.
TEST(ResolveRequests, ContradictionsInCheckOrder) {
  Manifest base = base_of({{"a", installed("1.0.0", "/s/a")}, {"b", installed("1.0.0", "/s/b")}});
  struct Row {
    std::vector<PackageRequest> adds;
    std::vector<std::string> removes;
    const char* message;
    const char* debug;
  } rows[] = {
      {{request("a", "1.0.0", "/s/a")},
       {"a", "a"},
       "package `a` appears in both add and remove lists",
       "Conflict(AddAndRemove(\"a\"))"},
      {{request("n", "1.0.0", "/s/n1"), request("n", "1.0.0", "/s/n2")},
       {},
       "package `n` added more than once with mismatched specs (first: version 1.0.0 store-path "
       "/s/n1; second: "
       "version 1.0.0 store-path /s/n2)",
       "Conflict(DuplicateAddMismatch { name: \"n\", first_version: \"1.0.0\", first_store_path: "
       "\"/s/n1\", "
       "second_version: \"1.0.0\", second_store_path: \"/s/n2\" })"},
      {{},
       {"zz", "b", "b"},
       "package `b` listed for removal more than once",
       "Conflict(DuplicateRemove(\"b\"))"},
      {{},
       {"b", "zz"},
       "package `zz` requested for removal but not present in the current profile",
       "Conflict(RemoveNotInstalled(\"zz\"))"},
  };
  for (const auto& r : rows) {
    auto res = resolve_manifest_packages(base, nullptr, r.adds, r.removes);
    ASSERT_FALSE(res) << r.message;
    EXPECT_EQ(res.error().kind(), ResolveError::Kind::Conflict);
    EXPECT_EQ(res.error().message(), r.message);
    EXPECT_EQ(res.error().debug(), r.debug);
    // A Conflict reports no cause of its own.
    EXPECT_EQ(res.error().source(), nullptr);
  }
  // Equal version and store path: the later request is ignored whatever its other fields.
  PackageRequest first = request("n", "1.0.0", "/s/n");
  // Differs from `first` only in category, which the duplicate check ignores.
  PackageRequest again = first;
  again.category = "other";
  // The second request is ignored, and the result equals the first request exactly.
  auto ok = resolve_manifest_packages(base, nullptr, {first, again}, {});
  ASSERT_TRUE(ok);
  EXPECT_EQ(find(*ok, "n"), first);
}

// Rows a to l of the decision for installed packages that are removed or requested, or that
// no candidate set concerns.
TEST(ResolveManifestPackages, RemovedRequestedAndCarriedOver) {
  // Drains earlier log lines, so only this test's warning is compared.
  test_support::text_log_capture().take_lines();
  Manifest base = base_of({
      {"gone", installed("1.0.0", "/s/gone")},
      {"down", installed("2.0.0", "/s/down")},
      {"newer", installed("1.0.0", "/s/newer", kSystem)},
      {"same", installed("1.0.0", "/s/same", kSystem)},
      {"word", installed("1.0.0", "/s/word")},
      {"untouched", installed("1.0.0", "/s/untouched")},
  });
  std::vector<PackageRequest> adds = {
      request("down", "1.5.0", "/s/down-old"), request("newer", "2.0.0", "/s/newer2"),
      request("same", "1.0.0", "/s/same"),     request("word", "latest", "/s/word2"),
      request("fresh", "0.1", "/s/fresh"),     request("alpha", "3.0.0", "/s/alpha")};
  // Null candidates: nothing here depends on an index.
  auto res = resolve_manifest_packages(base, nullptr, adds, {"gone"});
  ASSERT_TRUE(res) << res.error().message();

  // Survivors of the manifest come first by name, then new adds by name: "alpha" precedes "fresh"
  // although it was requested later.
  EXPECT_EQ(names_of(res->packages), (std::vector<std::string>{"down", "newer", "same", "untouched",
                                                               "word", "alpha", "fresh"}));
  EXPECT_EQ(res->removed, (std::vector<NamedVersion>{{"gone", "1.0.0"}}));
  EXPECT_EQ(res->added, (std::vector<NamedVersion>{{"alpha", "3.0.0"}, {"fresh", "0.1"}}));
  // "same" is absent because its version and path are unchanged, and "down" because the downgrade
  // was refused. "word" appears because "latest" skips the downgrade check.
  EXPECT_EQ(res->changed,
            (std::vector<ResolvedChange>{{"newer", "1.0.0", "2.0.0", "/s/newer", "/s/newer2"},
                                         {"word", "1.0.0", "latest", "/s/word", "/s/word2"}}));
  // Without a candidate set, nothing is recorded as kept.
  EXPECT_TRUE(res->kept.empty());

  // b: no downgrade of an explicit request; the installed entry stays unchanged.
  EXPECT_EQ(find(*res, "down"), named_manifest_package_from("down", base.packages.at("down")));
  // The refused downgrade logs one warning with package, installed and resolved fields.
  EXPECT_EQ(test_support::text_log_capture().take_lines(),
            std::vector<std::string>{
                "WARN tep_nix::manifest: refusing to downgrade an explicitly installed package; "
                "keeping installed version package=down installed=2.0.0 resolved=1.5.0"});
  // c: the request with the installed entry's category and installed_by.
  EXPECT_EQ(find(*res, "same").category, "installed-category");
  EXPECT_EQ(find(*res, "same").installed_by, kSystem);
  EXPECT_EQ(find(*res, "same").installed_from, "req");
  // ... but the strategies of the request, not of the installed entry.
  EXPECT_EQ(find(*res, "same").upgrade_strategy, std::nullopt);
  // Added packages are taken unchanged.
  EXPECT_EQ(find(*res, "fresh"), adds[4]);
}

// Each installed package is built to hit one branch of candidate filtering or selection.
TEST(ResolveManifestPackages, UpgradeFollowsSourceAgeAndPin) {
  Manifest base = base_of({
      {"own-older", installed("2.0.0", "/s/oo")},  // own source offers only older: kept
      {"moved", installed("1.0.0", "/s/mv")},      // own source offers nothing: moves
      {"pinned", installed("1.4.0", "/s/p", kUser, "1.4")},
      {"exact", installed("1.0.0", "/s/e", kUser, "1.0.0+b1")},
      {"absent", installed("1.0.0", "/s/ab")},            // e
      {"sys-old", installed("3.0.0", "/s/so", kSystem)},  // i for System
      {"same-path", installed("1.0", "/s/sp")},           // k
      {"pre", installed("1.0.0", "/s/pre", kUser, "^1.0.0")},
  });
  // "own-older" gets an older offer from its own source and a newer one from elsewhere; "moved" is
  // offered only elsewhere; "pinned" and "exact" get offers inside and outside their pins;
  // "sys-old" only older; "same-path" the installed path under new version text; "pre" only a
  // prerelease. "absent" gets no offer.
  CandidateSet set = candidates_of({
      {"own-older", "1.9.0", "/s/oo-old", "own"},
      {"own-older", "5.0.0", "/s/oo-other", "other"},
      {"moved", "1.1.0", "/s/mv2", "other"},
      {"pinned", "2.0.0", "/s/p2", "own"},
      {"pinned", "1.5.0", "/s/p15", "own"},
      {"exact", "1.0.0+b2", "/s/eb2", "own"},
      {"exact", "1.0.0+b1", "/s/eb1", "own"},
      {"sys-old", "2.0.0", "/s/so2", "own"},
      {"same-path", "1.0.0", "/s/sp", "own"},
      {"pre", "1.1.0-rc.1", "/s/pre-rc", "own"},
  });
  auto res = resolve_manifest_packages(base, &set, {}, {});
  ASSERT_TRUE(res) << res.error().message();
  // "pre" is kept because its only offer, 1.1.0-rc.1, fails the ^1.0.0 requirement here. "sys-old"
  // is kept because only 2.0.0 is offered against installed 3.0.0.
  EXPECT_EQ(
      res->kept,
      (std::vector<NamedVersion>{
          {"absent", "1.0.0"}, {"own-older", "2.0.0"}, {"pre", "1.0.0"}, {"sys-old", "3.0.0"}}));
  // "pinned" takes 1.5.0 over 2.0.0 under pin "1.4", and "exact" takes the b1 build its pin names
  // over b2.
  EXPECT_EQ(res->changed,
            (std::vector<ResolvedChange>{{"exact", "1.0.0", "1.0.0+b1", "/s/e", "/s/eb1"},
                                         {"moved", "1.0.0", "1.1.0", "/s/mv", "/s/mv2"},
                                         {"pinned", "1.4.0", "1.5.0", "/s/p", "/s/p15"}}));
  // With its own source offering nothing, "moved" switches to the candidate's source.
  EXPECT_EQ(find(*res, "moved").installed_from, "other");
  // A chosen candidate brings its own strategies; a kept entry keeps the installed ones.
  EXPECT_EQ(find(*res, "moved").upgrade_strategy, std::nullopt);
  EXPECT_EQ(find(*res, "moved").install_strategy, ApplyStrategy::Unknown);
  EXPECT_EQ(find(*res, "own-older").upgrade_strategy, ApplyStrategy::Reboot);
  // The upgraded entry keeps the installed pin text and the User marking.
  EXPECT_EQ(find(*res, "pinned").pinned, "1.4");
  EXPECT_EQ(find(*res, "pinned").installed_by, kUser);
  // k: same store path, new version text and description; replaced but not listed.
  EXPECT_EQ(find(*res, "same-path").version, "1.0.0");
  EXPECT_EQ(find(*res, "same-path").description, "offered");
  // Every installed package remains, in name order, because nothing was removed or added.
  EXPECT_EQ(names_of(res->packages),
            (std::vector<std::string>{"absent", "exact", "moved", "own-older", "pinned", "pre",
                                      "same-path", "sys-old"}));
}

// Covers ambiguous selection, an unreadable System pin, missing System packages, and the non-fatal
// User pin.
TEST(ResolveManifestPackages, UpgradeFailures) {
  test_support::text_log_capture().take_lines();
  // The two "amb" offers tie on version and priority from different sources. The installed source
  // is "gone", so no source preference breaks the tie.
  CandidateSet set = candidates_of({{"amb", "2.0.0", "/s/a1", "x", 1},
                                    {"amb", "2.0.0", "/s/a2", "y", 1},
                                    {"badpin", "2.0.0", "/s/bp2", "own"}});
  struct Row {
    const char* name;
    Manifest base;
    const char* message;
  } rows[] = {
      {"ambiguous candidates",
       base_of({{"amb", installed("1.0.0", "/s/a", kUser, std::nullopt, "gone")}}),
       "failed to resolve package `amb`: ambiguous resolution for package 'amb': multiple servers "
       "at same version and priority"},
      {"system package with an unreadable pin",
       base_of({{"badpin", installed("1.0.0", "/s/bp", kSystem, "newest")}}),
       "failed to resolve package `badpin`: invalid version constraint 'newest'"},
      {"system packages that no index offers, all of them, sorted",
       base_of({{"zeta", installed("1.0.0", "/s/z", kSystem)},
                {"amb", installed("3.0.0", "/s/a3")},
                {"beta", installed("1.0.0", "/s/b", kSystem)}}),
       "system packages missing from every index: beta, zeta"},
  };
  // Each row must fail with exactly its message.
  for (const auto& r : rows) {
    auto res = resolve_manifest_packages(r.base, &set, {}, {});
    ASSERT_FALSE(res) << r.name;
    EXPECT_EQ(res.error().message(), r.message) << r.name;
  }
  // Runs the ambiguous case again to check that the selection error is kept as the cause.
  auto amb = resolve_manifest_packages(rows[0].base, &set, {}, {});
  ASSERT_NE(amb.error().source(), nullptr);
  EXPECT_EQ(
      amb.error().source()->message(),
      "ambiguous resolution for package 'amb': multiple servers at same version and priority");

  // A user package with an unreadable pin stays, with a warning.
  test_support::text_log_capture().take_lines();
  // The same unreadable pin on a User package is not an error.
  auto user = resolve_manifest_packages(
      base_of({{"badpin", installed("1.0.0", "/s/bp", kUser, "newest")}}), &set, {}, {});
  ASSERT_TRUE(user);
  // The package stays listed as kept at its installed version, and a warning names the parse
  // error.
  EXPECT_EQ(user->kept, (std::vector<NamedVersion>{{"badpin", "1.0.0"}}));
  EXPECT_EQ(
      test_support::text_log_capture().take_lines(),
      std::vector<std::string>{"WARN tep_nix::manifest: ignoring unparseable pin package=badpin "
                               "err=invalid version constraint 'newest'"});
}

// Checks the local-index error's message and debug renderings for two names.
TEST(MissingSystemPackagesError, Renderings) {
  MissingSystemPackages e({"a", "b"});
  EXPECT_EQ(e.message(), "system packages missing from index: a, b");
  EXPECT_EQ(e.debug(), "MissingSystemPackages { names: [\"a\", \"b\"] }");
}

}  // namespace
}  // namespace tep_nix
