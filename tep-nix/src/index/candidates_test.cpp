/*
 * Tests merging and candidate choice against small hand-built indexes. entry and fetched build
 * records, and offers_of puts each Offer in an index of its own, so every offer keeps its own
 * source and priority. The table test runs each row through merge_index_packages,
 * CandidateSet::of, candidate_refs and choose_candidate. The merge tests check skipping, ordering
 * and carried fields, draining the log capture first. The last tests cover install requests and
 * the manifest made from requests.
 */
#include "tep-nix/src/index/candidates.hpp"

#include <gtest/gtest.h>


#include "tests/support/log_capture.hpp"

namespace tep_nix {
namespace {


PackageEntry entry(std::string name, std::string version, std::string store) {
  PackageEntry e;
  e.name = std::move(name);
  e.version = std::move(version);
  e.store_path = std::move(store);
  return e;
}

FetchedIndex fetched(std::string source, std::uint32_t priority,
                     PackageEntries packages) {
  FetchedIndex f;
  f.source_id = std::move(source);
  f.priority = priority;
  f.index.packages = std::move(packages);
  return f;
}

// One candidate per offer: (version, priority, store path, source).
struct Offer {
  const char* version;
  std::uint32_t priority;
  const char* store;
  const char* source;
};

// Offers merge in vector order, one index each, so later offers get later positions.
CandidateSet offers_of(std::string_view name, const std::vector<Offer>& offers) {
  std::vector<FetchedIndex> indexes;
  for (const Offer& o : offers)
    indexes.push_back(
        fetched(o.source, o.priority, {entry(std::string(name), o.version, o.store)}));
  return merge_index_packages(std::move(indexes));
}

TEST(ChooseCandidate, VersionThenBuildThenPriorityThenOrder) {
  // In the ASCII row, "b10" sorts before "b9" byte by byte, so b9 is the higher build. In the
  // three-offer row, priority 1 wins alone, so the two priority-2 offers with different paths are
  // never compared with each other.
  struct Row {
    const char* name;
    std::vector<Offer> offers;
    const char* version;  // of the winner; nullptr: Ambiguous
    const char* source;
  } rows[] = {
      {"lower priority wins at equal version",
       {{"2.0.0", 10, "/s/a", "a"}, {"2.0.0", 5, "/s/b", "b"}},
       "2.0.0",
       "b"},
      {"version ranks above priority",
       {{"2.1.0", 100, "/s/a", "a"}, {"2.0.0", 0, "/s/b", "b"}},
       "2.1.0",
       "a"},
      {"release above its pre-release",
       {{"2.0.0-rc.1", 0, "/s/a", "a"}, {"2.0.0", 9, "/s/b", "b"}},
       "2.0.0",
       "b"},
      {"numeric build identifiers by value",
       {{"1.0.0+build.9", 1, "/s/a", "a"}, {"1.0.0+build.10", 1, "/s/b", "b"}},
       "1.0.0+build.10",
       "b"},
      {"alphanumeric build identifiers in ASCII order",
       {{"1.0.0+b9", 1, "/s/a", "a"}, {"1.0.0+b10", 1, "/s/b", "b"}},
       "1.0.0+b9",
       "a"},
      {"any build above none",
       {{"1.0.0", 0, "/s/a", "a"}, {"1.0.0+b1", 7, "/s/b", "b"}},
       "1.0.0+b1",
       "b"},
      {"same store path is no conflict; the first source is recorded",
       {{"3.0.0", 2, "/s/same", "first"}, {"3.0.0", 2, "/s/same", "second"}},
       "3.0.0",
       "first"},
      {"same version and priority, other store path",
       {{"3.0.0", 2, "/s/a", "a"}, {"3.0.0", 2, "/s/b", "b"}},
       nullptr,
       nullptr},
      {"conflict only among those equal to the winner",
       {{"3.0.0", 1, "/s/a", "a"}, {"3.0.0", 2, "/s/b", "b"}, {"3.0.0", 2, "/s/c", "c"}},
       "3.0.0",
       "a"},
      {"lenient version re-rendered", {{"1.2", 0, "/s/a", "a"}}, "1.2.0", "a"},
  };
  // Each row builds a fresh set; installed_by System and pin "1.x" must pass through unchanged for
  // every winner.
  for (const auto& r : rows) {
    CandidateSet set = offers_of("pkg", r.offers);
    auto chosen =
        choose_candidate("pkg", candidate_refs(set.of("pkg")), InstalledBy::System, "1.x");
    if (!r.version) {
      ASSERT_FALSE(chosen) << r.name;
      EXPECT_EQ(
          chosen.error().message(),
          "ambiguous resolution for package 'pkg': multiple servers at same version and priority");
      continue;
    }
    ASSERT_TRUE(chosen) << r.name << ": " << chosen.error().message();
    EXPECT_EQ(chosen->version, r.version) << r.name;
    EXPECT_EQ(chosen->installed_from, r.source) << r.name;
    EXPECT_EQ(chosen->installed_by, InstalledBy::System);
    EXPECT_EQ(chosen->pinned, "1.x");
  }
  // The reference order decides among equals, whatever order the caller passes.
  CandidateSet set = offers_of("pkg", {{"1.0.0", 0, "/s/x", "x"}, {"1.0.0", 0, "/s/x", "y"}});
  auto offered = set.of("pkg");
  auto refs = candidate_refs(offered);
  // Reversing puts y first. Both compare equal and share a store path, so stable_sort keeps y
  // first and y is recorded instead of x.
  std::reverse(refs.begin(), refs.end());
  EXPECT_EQ(choose_candidate("pkg", refs, InstalledBy::User, std::nullopt)->installed_from, "y");

  // An empty list yields VersionNotFound, with the placeholder text standing as the constraint.
  auto none = choose_candidate("pkg", {}, InstalledBy::User, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no version matching 'no candidates available' for package 'pkg'");
}

// "latest" does not parse, so x is skipped with one warning. Size is 4: tool plus three y records,
// with b's duplicate kept. tool's "1.2" reads leniently and comes back as "1.2.0", and its
// metadata is unpacked into the request.
TEST(MergeIndexPackages, KeepsOrderSkipsUnreadableVersionsAndCarriesFields) {
  // Drains lines logged by earlier tests, so the check at the end sees only this merge's warning.
  test_support::text_log_capture().take_lines();
  PackageEntry rich = entry("tool", "1.2", "/nix/store/t");
  rich.category = "net";
  rich.description = "a tool";
  rich.upgrade_strategy = ApplyStrategy::Reboot;
  rich.cache = "c";
  rich.metadata["k"] = platform::json::Value("v");
  std::vector<FetchedIndex> indexes;
  indexes.push_back(
      fetched("a", 3, {entry("x", "latest", "/s/x"), rich, entry("y", "1.0.0", "/s/y1")}));
  indexes.push_back(fetched("b", 1, {entry("y", "1.0.0", "/s/y2"), entry("y", "1.0.0", "/s/y2")}));
  CandidateSet set = merge_index_packages(std::move(indexes));

  ASSERT_EQ(set.size(), 4u);
  EXPECT_TRUE(set.of("x").empty());
  std::vector<std::string> ys;
  for (const PackageCandidate& c : set.of("y")) ys.push_back(c.source_id + ":" + c.store_path);
  // The y offers come back in merge order: index a's first, then b's two identical ones.
  EXPECT_EQ(ys, (std::vector<std::string>{"a:/s/y1", "b:/s/y2", "b:/s/y2"}));
  EXPECT_EQ(test_support::text_log_capture().take_lines(),
            std::vector<std::string>{"WARN tep_nix::index: skipping package with unsupported "
                                     "version package=x version=latest"});

  auto request = resolve_install_requests({"tool"}, set);
  ASSERT_TRUE(request);
  const PackageRequest& r = request->front();
  EXPECT_EQ(r.version, "1.2.0");
  EXPECT_EQ(r.category, "net");
  EXPECT_EQ(r.description, "a tool");
  EXPECT_EQ(r.upgrade_strategy, ApplyStrategy::Reboot);
  EXPECT_EQ(r.installed_from, "a");
  EXPECT_EQ(r.installed_by, InstalledBy::User);
  EXPECT_EQ(r.pinned, std::nullopt);
  EXPECT_EQ(r.metadata.at("k"), platform::json::Value("v"));
}

// s1's "x.y" is skipped, and the empty index in the middle shares its first position with s2.
// Positions are s1 0 to 3 (2 skipped), then s2 4 and 5. all() and of() must still map each
// candidate to its own source, priority and fields.
TEST(MergeIndexPackages, EveryCandidateKeepsItsPlacePrioritySourceAndFields) {
  test_support::text_log_capture().take_lines();
  auto described = [](std::string name, std::string store, std::string description) {
    PackageEntry e = entry(std::move(name), "1.0.0", std::move(store));
    e.description = std::move(description);
    return e;
  };
  std::vector<FetchedIndex> indexes;
  indexes.push_back(fetched("s1", 7,
                            {described("b", "/s/b1", "first b"), described("a", "/s/a1", "a"),
                             entry("b", "x.y", "/s/bad"), described("b", "/s/b2", "second b")}));
  indexes.push_back(fetched("empty", 1, {}));
  indexes.push_back(fetched("s2", 0, {described("c", "/s/c", "c"), described("b", "/s/b3", "")}));
  CandidateSet set = merge_index_packages(std::move(indexes));

  auto render = [](const std::vector<PackageCandidate>& cs) {
    std::vector<std::string> out;
    for (const PackageCandidate& c : cs)
      out.push_back(c.source_id + " " + std::to_string(c.priority) + " " + c.name + " " +
                    c.store_path + " " + c.description.value_or("-"));
    return out;
  };
  // s2 has the lower priority number, yet all() lists it last: the order is merge order, not
  // priority.
  EXPECT_EQ(render(set.all()),
            (std::vector<std::string>{"s1 7 b /s/b1 first b", "s1 7 a /s/a1 a",
                                      "s1 7 b /s/b2 second b", "s2 0 c /s/c c", "s2 0 b /s/b3 "}));
  EXPECT_EQ(
      render(set.of("b")),
      (std::vector<std::string>{"s1 7 b /s/b1 first b", "s1 7 b /s/b2 second b", "s2 0 b /s/b3 "}));
  EXPECT_EQ(render(set.of("c")), std::vector<std::string>{"s2 0 c /s/c c"});
  // "" sorts before every name, and "bb" falls between "b" and "c", so lower_bound lands on
  // another name and both return nothing.
  EXPECT_TRUE(set.of("").empty());
  EXPECT_TRUE(set.of("bb").empty());
  EXPECT_EQ(test_support::text_log_capture().take_lines(),
            std::vector<std::string>{"WARN tep_nix::index: skipping package with unsupported "
                                     "version package=b version=x.y"});
}

// Three sources of 40 records each: odd i is named "n", even i counts down "m40", "m38", ... "m2",
// so the sort has to move records. expected gathers the 60 "n" paths in source order, then record
// order.
TEST(MergeIndexPackages, ManyOffersOfOneNameStayInMergeOrder) {
  // Enough entries that sorting the name index is not an insertion sort, which would keep the
  // order of equal names by itself.
  std::vector<FetchedIndex> indexes;
  std::vector<std::string> expected;
  for (int source = 0; source < 3; ++source) {
    PackageEntries packages;
    for (int i = 0; i < 40; ++i) {
      std::string store = "/s/" + std::to_string(source) + "-" + std::to_string(i);
      // The ternary binds as i % 2 ? "n" : ("m" + number), so i = 0 gives "m40" and i = 2 gives
      // "m38".
      packages.push_back(entry(i % 2 ? "n" : "m" + std::to_string(40 - i), "1.0.0", store));
      if (i % 2) expected.push_back(store);
    }
    indexes.push_back(fetched("s" + std::to_string(source), 0, std::move(packages)));
  }
  CandidateSet set = merge_index_packages(std::move(indexes));
  std::vector<std::string> stores;
  for (const PackageCandidate& c : set.of("n")) stores.push_back(c.store_path);
  EXPECT_EQ(stores, expected);
}

TEST(ResolveInstallRequests, InOrderAndFirstErrorWins) {
  CandidateSet set = merge_index_packages([] {
    std::vector<FetchedIndex> v;
    v.push_back(fetched("s", 0,
                        {entry("a", "1.0.0", "/s/a"), entry("b", "2.0.0", "/s/b"),
                         entry("dup", "1.0.0", "/s/d1"), entry("dup", "1.0.0", "/s/d2")}));
    return v;
  }());
  // Results follow the order of the names asked for, not the index order.
  auto ok = resolve_install_requests({"b", "a"}, set);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].name, "b");
  EXPECT_EQ((*ok)[1].name, "a");

  // "nope" fails before "dup" is reached, so the error is PackageNotFound rather than Ambiguous.
  auto missing = resolve_install_requests({"a", "nope", "dup"}, set);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "package 'nope' not found in any index");
  // PackageNotFound's row has Shape::Tuple, so debug renders it positionally; Ambiguous below
  // renders with its field name.
  EXPECT_EQ(missing.error().debug(), "PackageNotFound(\"nope\")");

  auto dup = resolve_install_requests({"dup"}, set);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), SelectionError::Kind::Ambiguous);
  EXPECT_EQ(dup.error().debug(), "Ambiguous { package: \"dup\" }");
}

TEST(ManifestFromRequests, SortedLastWinsMetadataDropped) {
  // kept comes from an installed entry and must round-trip equal, its "1.0" version included.
  // first and second share the name "a"; second comes later and is the one kept, and its metadata
  // is not stored.
  ManifestPackage installed{
      "1.0", "/s/z", "cat", std::nullopt, ApplyStrategy::Unknown, std::nullopt, InstalledBy::System,
      "srv", "1.x"};
  PackageRequest kept = named_manifest_package_from("z", installed);
  EXPECT_TRUE(kept.metadata.empty());
  PackageRequest first{"a", "1.0.0", "/s/a1", {}, {}, {}, {}, InstalledBy::User, "s", {}, {}};
  PackageRequest second = first;
  second.store_path = "/s/a2";
  second.metadata["m"] = platform::json::Value(1);
  Manifest m = manifest_from_requests({kept, first, second});
  ASSERT_EQ(m.packages.size(), 2u);
  EXPECT_EQ(m.packages.begin()->first, "a");
  EXPECT_EQ(m.packages.at("a").store_path, "/s/a2");
  EXPECT_EQ(m.packages.at("z"), installed);
}

}  // namespace
}  // namespace tep_nix
