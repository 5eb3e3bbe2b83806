/*
 * Tests the manifest's JSON form: a byte-exact golden document, a table of rejected documents with
 * their exact messages and positions, the input forms that are tolerated, and the ordering and
 * duplicate rule of manifest_from_entries. kGolden and golden_manifest must describe the same
 * data. The rejection table relies on doc() keeping each package on one line, so that column
 * numbers stay fixed.
 */
#include "tep-nix/src/manifest/manifest.hpp"

#include <gtest/gtest.h>

namespace tep_nix {
namespace {

// Written as the writer must write it: names in byte order, all nine keys, null for absent.
const char* const kGolden = R"({
  "packages": {
    "Zeta": {
      "version": "0.1.0",
      "store_path": "/nix/store/cccccccccccccccccccccccccccccccc-zeta-0.1.0",
      "category": null,
      "description": null,
      "upgrade_strategy": null,
      "install_strategy": null,
      "installed_by": "user",
      "installed_from": "local",
      "pinned": null
    },
    "miner-fw": {
      "version": "2.4.1-rc.1+b7",
      "store_path": "/nix/store/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-miner-fw-2.4.1",
      "category": "system",
      "description": "Main \"miner\" firmware\\daemon\t✓",
      "upgrade_strategy": "reboot",
      "install_strategy": "unknown",
      "installed_by": "system",
      "installed_from": "factory",
      "pinned": "^2.4"
    },
    "é-tool": {
      "version": "1.0.0",
      "store_path": "/nix/store/bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb-e-tool-1.0.0",
      "category": null,
      "description": null,
      "upgrade_strategy": null,
      "install_strategy": null,
      "installed_by": "user",
      "installed_from": "custom-0",
      "pinned": null
    }
  }
})";

// Only the required fields are filled; every optional field stays absent, which writes as null.
ManifestPackage package(std::string version, std::string from) {
  ManifestPackage p;
  p.version = std::move(version);
  p.store_path = "/nix/store/x";
  p.installed_from = std::move(from);
  return p;
}

// Packages are inserted in a different order from the golden text, so writing must order them.
// "Zeta" comes before "miner-fw" because 'Z' (0x5A) is below 'm' (0x6D), and "é-tool" comes last
// because its first UTF-8 byte 0xC3 is above all ASCII.
Manifest golden_manifest() {
  Manifest m;
  ManifestPackage fw;
  fw.version = "2.4.1-rc.1+b7";
  fw.store_path = "/nix/store/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-miner-fw-2.4.1";
  fw.category = "system";
  fw.description = "Main \"miner\" firmware\\daemon\t✓";
  fw.upgrade_strategy = ApplyStrategy::Reboot;
  fw.install_strategy = ApplyStrategy::Unknown;
  fw.installed_by = InstalledBy::System;
  fw.installed_from = "factory";
  fw.pinned = "^2.4";
  m.packages["miner-fw"] = fw;
  ManifestPackage tool;
  tool.version = "1.0.0";
  tool.store_path = "/nix/store/bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb-e-tool-1.0.0";
  tool.installed_from = "custom-0";
  m.packages["é-tool"] = tool;
  ManifestPackage zeta;
  zeta.version = "0.1.0";
  zeta.store_path = "/nix/store/cccccccccccccccccccccccccccccccc-zeta-0.1.0";
  zeta.installed_from = "local";
  m.packages["Zeta"] = zeta;
  return m;
}

TEST(ManifestDocument, WriteAndReadRoundTripByteExact) {
  EXPECT_EQ(render_manifest(golden_manifest()), kGolden);
  auto parsed = parse_manifest(kGolden);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, golden_manifest());
  EXPECT_EQ(render_manifest(*parsed), kGolden);
  // An empty manifest still writes the `packages` key, as an empty object, with no final newline.
  EXPECT_EQ(render_manifest(Manifest{}), "{\n  \"packages\": {}\n}");
}

// A success is turned into "<ok>", so a document that should have been rejected shows up as a
// mismatch in the table instead of a crash.
std::string rejection(std::string_view text) {
  auto r = parse_manifest(text);
  return r ? std::string("<ok>") : r.error().message();
}

// A package record around `body`, on one line so that columns are easy to follow.
std::string doc(std::string body) { return R"({"packages": {"p": {)" + body + "}}}"; }

// The four keys every case needs. Cases that test an optional key append to it, so they fail only
// on that key.
const char* const kRequired =
    R"("version": "1", "store_path": "/s", "installed_by": "user", "installed_from": "local")";

TEST(ManifestDocument, RejectionsNameTheKeyOrProblem) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns are worked from the text. In {"packages": {}, "packages": {}} the second key's closing
  // quote is at column 27, which is where the duplicate is reported. A missing field is reported
  // where the record ends, column 2 for "{}". Trailing input is reported at its first character,
  // the `x` at column 18. An array is read positionally in field order, so a two-element array is
  // too short.
  const Case cases[] = {
      {"{}", "missing field `packages` at line 1 column 2"},
      {R"({"packages": {}, "packages": {}})", "duplicate field `packages` at line 1 column 27"},
      {doc(R"("version": "1", "store_path": "/s", "installed_by": "user")"),
       "missing field `installed_from` at line 1 column 79"},
      {doc(R"("store_path": "/s", "installed_from": "x")"),
       "missing field `version` at line 1 column 62"},
      {doc(std::string(kRequired) + R"(, "pinned": null, "pinned": "1")"),
       "duplicate field `pinned` at line 1 column 131"},
      {doc(R"("version": "1", "store_path": "/s", "installed_by": "System", "installed_from": "l")"),
       "unknown variant `System`, expected `system` or `user` at line 1 column 80"},
      {doc(R"("version": "1", "store_path": "/s", "installed_by": null, "installed_from": "l")"),
       "invalid type: null, expected enum InstalledBy at line 1 column 76"},
      {doc(std::string(kRequired) + R"(, "install_strategy": 1)"),
       "invalid type: integer `1`, expected enum ApplyStrategy at line 1 column 128"},
      {doc(std::string(kRequired) + R"(, "upgrade_strategy": true)"),
       "invalid type: boolean `true`, expected enum ApplyStrategy at line 1 column 131"},
      {doc(std::string(kRequired) + R"(, "category": 3)"),
       "invalid type: integer `3`, expected a string at line 1 column 120"},
      {doc(R"("version": 1, "store_path": "/s", "installed_by": "user", "installed_from": "l")"),
       "invalid type: integer `1`, expected a string at line 1 column 32"},
      {R"({"packages": {}} x)", "trailing characters at line 1 column 18"},
      {R"({"packages": []})", "invalid type: sequence, expected a map at line 1 column 15"},
      {R"({"packages": {"p": "1.0"}})",
       "invalid type: string \"1.0\", expected struct ManifestPackage at line 1 column 24"},
      {R"({"packages": {"p": ["1", "/s"]}})",
       "invalid length 2, expected struct ManifestPackage with 9 elements at line 1 column 30"},
      {"[]", "invalid length 0, expected struct Manifest with 1 element at line 1 column 2"},
      {"null", "invalid type: null, expected struct Manifest at line 1 column 4"},
  };
  // Streaming the document text names the case that failed.
  for (const Case& c : cases) EXPECT_EQ(rejection(c.text), c.message) << c.text;
}

// Shows what reading tolerates: unknown keys (including "Version", which differs only in case),
// enums written as one-key objects, a positional array with the trailing optional value left out,
// and a repeated package name.
TEST(ManifestDocument, AcceptedFormsAndWhatARewriteKeeps) {
  auto r = parse_manifest(R"({
    "schema": [1, {"any": "thing"}],
    "packages": {
      "a": {"version": "1", "store_path": "/s", "installed_by": {"system": null},
            "installed_from": "srv", "pinned": "none", "upgrade_strategy": "Reboot",
            "install_strategy": {"reboot": null}, "metadata": {"k": 1}, "Version": 7},
      "b": ["2", "/t", null, "d", "", null, "user", "local"],
      "c": {"version": "old", "store_path": "/o", "installed_by": "user", "installed_from": "x"},
      "c": {"version": "new", "store_path": "/n", "installed_by": "user", "installed_from": "y",
            "pinned": "None", "category": null}
    }
  })");
  ASSERT_TRUE(r) << r.error().message();
  // The two "c" records collapse into one entry, so there are three packages rather than four.
  ASSERT_EQ(r->packages.size(), 3u);
  const ManifestPackage& a = r->packages.at("a");
  EXPECT_EQ(a.installed_by, InstalledBy::System);
  EXPECT_EQ(a.pinned, std::nullopt) << "\"none\" means unpinned";
  EXPECT_EQ(a.upgrade_strategy, ApplyStrategy::Unknown) << "only exact \"reboot\" is Reboot";
  EXPECT_EQ(a.install_strategy, ApplyStrategy::Reboot);
  const ManifestPackage& b = r->packages.at("b");
  EXPECT_EQ(b.description, "d");
  EXPECT_EQ(b.upgrade_strategy, ApplyStrategy::Unknown) << "the empty string is Unknown";
  EXPECT_EQ(b.pinned, std::nullopt) << "a trailing optional value may be left out";
  const ManifestPackage& c = r->packages.at("c");
  EXPECT_EQ(c.version, "new") << "a repeated package name keeps the later record";
  EXPECT_EQ(c.pinned, "None") << "only the exact text \"none\" is no pin";

  // A rewrite drops the unknown keys, writes the unrecognised "Reboot" as "unknown", and writes
  // the "none" pin as null. Reading the rewrite back still gives an equal manifest.
  std::string rewritten = render_manifest(*r);
  EXPECT_EQ(rewritten.find("metadata"), std::string::npos);
  EXPECT_EQ(rewritten.find("schema"), std::string::npos);
  EXPECT_NE(rewritten.find(R"("upgrade_strategy": "unknown",)"), std::string::npos);
  EXPECT_NE(rewritten.find(R"("installed_from": "srv",
      "pinned": null)"),
            std::string::npos)
      << rewritten;
  EXPECT_EQ(*parse_manifest(rewritten), *r);
}

// Byte order puts "B" (0x42) before "a" (0x61). The later "b", with installed_from "second",
// replaces the first one.
TEST(ManifestFromEntries, SortsByNameAndTheLastEqualNameWins) {
  Manifest m = manifest_from_entries({{"b", package("1", "first")},
                                      {"a", package("1", "x")},
                                      {"b", package("2", "second")},
                                      {"B", package("3", "upper")}});
  ASSERT_EQ(m.packages.size(), 3u);
  auto it = m.packages.begin();
  EXPECT_EQ((it++)->first, "B");
  EXPECT_EQ((it++)->first, "a");
  EXPECT_EQ(it->first, "b");
  EXPECT_EQ(it->second.installed_from, "second");
}

}  // namespace
}  // namespace tep_nix
