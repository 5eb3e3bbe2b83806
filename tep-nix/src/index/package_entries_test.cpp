/*
 * Checks that PackageEntries gives back each entry exactly as it was pushed. It covers indexing,
 * the in-place name and version views, iteration, copies, moves and clearing, records larger than
 * a block, and metadata that came from parsing a whole index document. A last test pins the exact
 * bytes of the base-128 numbers that the records and the packed metadata share.
 */
#include "tep-nix/src/index/package_entries.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tep-nix/src/index/documents.hpp"
#include "tep-nix/src/index/packed_bytes.hpp"

namespace tep_nix {
namespace {

namespace json = platform::json;

// Builds an entry with only the three required texts set, so every optional stays absent and the
// metadata stays empty.
PackageEntry entry(std::string name, std::string version, std::string store_path) {
  PackageEntry e;
  e.name = std::move(name);
  e.version = std::move(version);
  e.store_path = std::move(store_path);
  return e;
}

std::vector<PackageEntry> samples() {
  std::vector<PackageEntry> out;
  // This sample keeps empty texts apart from absent optionals, because the third sample sets the
  // optionals to empty strings and both must read back as written.
  out.push_back(entry("", "", ""));  // every text empty, every optional absent

  PackageEntry full = entry("tool", "1.2.3", "/nix/store/abc-tool-1.2.3");
  full.cache = "main";
  full.category = "net";
  full.description = "a tool";
  full.upgrade_strategy = ApplyStrategy::Reboot;
  full.install_strategy = ApplyStrategy::Unknown;
  json::Object inner;
  inner.push_back({"deep", json::Value(json::Array{json::Value(1), json::Value(-2.5)}), {}});
  inner.push_back({"s", json::Value("x"), {}});
  full.metadata["nested"] = json::Value(std::move(inner));
  full.metadata["flag"] = json::Value(true);
  out.push_back(full);

  PackageEntry empties = entry("e", "0", "/nix/store/x-e");
  empties.cache = "";
  empties.category = "";
  empties.description = "";
  empties.upgrade_strategy = ApplyStrategy::Unknown;
  out.push_back(empties);

  // Store paths that are, or only nearly are, the shapes the store writes short.
  for (const char* path :
       {"/nix/store/d-pkg", "/nix/store/d-pkg-2.0", "/nix/store/d-pkg-2.0-pkg-2.0",
        "/nix/store/pkg", "/nix/store/-pkg", "/nix/store/", "/nix/storedpkg", "/nix/store/dpkg",
        "/nix/store/d-pkg-2.0x", "/nix/store/d-xpkg-2.0", "/opt/d-pkg-2.0", "nix/store/d-pkg"})
    out.push_back(entry("pkg", "2.0", path));
  out.push_back(entry("", "", "/nix/store/d--"));
  out.push_back(entry("pkg", "", "/nix/store/d-pkg-"));

  // An entry with metadata comes last, after many entries whose empty metadata packs to no bytes,
  // so its packed form must still be found behind records that carry none.
  PackageEntry later_metadata = entry("m", "1", "/nix/store/m");
  later_metadata.metadata["k"] = json::Value("second");
  out.push_back(later_metadata);
  return out;
}

TEST(PackageEntries, EveryFieldReadsBackAsWritten) {
  std::vector<PackageEntry> written = samples();
  PackageEntries store;
  for (const PackageEntry& e : written) store.push_back(e);

  ASSERT_EQ(store.size(), written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(store[i], written[i]) << "entry " << i << ": " << written[i].store_path;
    EXPECT_EQ(store.name(i), written[i].name);
    EXPECT_EQ(store.version(i), written[i].version);
  }
  std::vector<PackageEntry> iterated(store.begin(), store.end());
  EXPECT_EQ(iterated, written);
  EXPECT_THROW(store.at(written.size()), std::out_of_range);

  PackageEntries moved_in;
  // Each entry is copied into the loop variable and passed as an rvalue, and push_back takes a
  // const reference, so this store must equal the first one.
  for (PackageEntry e : written) moved_in.push_back(std::move(e));
  EXPECT_EQ(moved_in, store);
}

TEST(PackageEntries, TextsLongerThanABlockAndRecordsAcrossManyBlocks) {
  const std::size_t block = PackageEntries::kBlockBytes;
  std::vector<PackageEntry> written;
  // Three thousand records of a little over 250 bytes each come to about three blocks, so ordinary
  // records also meet block boundaries.
  for (int i = 0; i < 3000; ++i) {
    PackageEntry e =
        entry("p" + std::to_string(i), "1." + std::to_string(i),
              "/nix/store/" + std::string(32, 'a' + i % 26) + "-p" + std::to_string(i));
    e.description = std::string(200 + i % 7, 'd');
    if (i == 1000) e.description = std::string(block + 17, 'x');       // fits no block
    if (i == 1001) e.description = std::string(3 * block - 100, 'y');  // several blocks
    // Category, name and version alone come to 262139 + 5 + 6 = 262150 bytes, just over one block
    // of 262144.
    if (i == 1002) e.category = std::string(block - 5, 'z');           // nearly a block
    written.push_back(std::move(e));
  }
  PackageEntries store;
  for (const PackageEntry& e : written) store.push_back(e);
  ASSERT_EQ(store.size(), written.size());
  for (std::size_t i = 0; i < written.size(); ++i) ASSERT_EQ(store[i], written[i]) << i;
}

TEST(PackageEntries, CopiesAndMovesKeepTheEntriesAndCompareByValue) {
  std::vector<PackageEntry> written = samples();
  PackageEntries original;
  for (const PackageEntry& e : written) original.push_back(e);

  PackageEntries copy = original;
  EXPECT_EQ(copy, original);
  PackageEntries moved = std::move(copy);
  EXPECT_EQ(moved, original);
  EXPECT_EQ(moved[1], written[1]);

  PackageEntries listed{written[1], written[2]};
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_NE(listed, original);
  PackageEntries other{written[1], entry("e", "0", "/nix/store/x-e")};
  EXPECT_NE(listed, other);  // same size, one field differs

  moved.clear();
  EXPECT_TRUE(moved.empty());
  // A cleared container equals a default-constructed one, and the push after it shows that the
  // container can be filled again.
  EXPECT_EQ(moved, PackageEntries());
  moved.push_back(written[3]);
  EXPECT_EQ(moved[0], written[3]);
}

// Metadata as an index publishes it: read by the document reader (which keeps what only a parse
// produces, such as a repeated key inside a nested object), kept packed, read back.
TEST(PackageEntries, MetadataReadsBackAsPublished) {
  using json::Array;
  using json::Value;
  // Builds an object member by member with push_back, so members keep their order and a repeated
  // key stays twice, the way the reader produces them.
  auto object = [](std::initializer_list<std::pair<const char*, Value>> members) {
    json::Object o;
    for (const auto& [key, value] : members) o.push_back({key, value, {}});
    return Value(std::move(o));
  };
  struct Row {
    const char* metadata;
    const char* key;
    Value expected;
  };
  // The numbers sit at kind boundaries: 2^64-1 still fits the unsigned kind, -2^63 the signed
  // kind, and 2^64 only a float. The largest and the smallest doubles check that a float is kept
  // by its bits. A negative n packs as ~n, so -1 packs as 0.
  const Row rows[] = {
      {R"({"n": {"a": {"b": [1, {"c": "d"}, []]}, "e": {}}})", "n",
       object({{"a", object({{"b", Value(Array{1, object({{"c", "d"}}), Value(Array{})})}})},
               {"e", object({})}})},
      // The last repeated key wins in the map; inside a value both members stay, in order.
      {R"({"k": 1, "k": {"x": 1, "x": [2], "y": null}})", "k",
       object({{"x", 1}, {"x", Value(Array{2})}, {"y", Value()}})},
      {R"({"\u00e9t\u00e9": "\u00e9\ud83d\ude00\u0000\n\"\\"})", "\xc3\xa9t\xc3\xa9",
       Value(std::string("\xc3\xa9\xf0\x9f\x98\x80\0\n\"\\", 10))},
      {R"({"u": 18446744073709551615})", "u", Value(std::numeric_limits<std::uint64_t>::max())},
      {R"({"s": -9223372036854775808})", "s", Value(std::numeric_limits<std::int64_t>::min())},
      {R"({"s": -1})", "s", Value(-1)},
      {R"({"f": 18446744073709551616})", "f", Value(18446744073709551616.0)},
      {R"({"f": 1.7976931348623157e308})", "f", Value(1.7976931348623157e308)},
      {R"({"f": 4.9e-324})", "f", Value(4.9e-324)},
      {R"({"f": -0.1})", "f", Value(-0.1)},
      {R"({"b": [true, false, "", 0]})", "b", Value(Array{true, false, "", 0})},
  };
  // Joins one package per row in row order, so entry i carries row i's metadata.
  std::string packages;
  for (const Row& row : rows) {
    if (!packages.empty()) packages += ",";
    packages += std::string(R"({"name": "p", "version": "1", "store_path": "/s", "metadata": )") +
                row.metadata + "}";
  }
  // The rows are parsed as a whole index document, so the metadata goes through the same reader
  // that a published index does.
  auto index = deserialize_package_index(
      R"({"version": 1, "indexes": [], "caches": [], "packages": [)" + packages + "]}");
  ASSERT_TRUE(index) << index.error().message();
  const PackageEntries& store = index->packages;
  ASSERT_EQ(store.size(), std::size(rows));
  for (std::size_t i = 0; i < store.size(); ++i) {
    json::ValueMap metadata = store[i].metadata;
    ASSERT_EQ(metadata.size(), 1u) << rows[i].metadata;
    ASSERT_TRUE(metadata.contains(rows[i].key)) << rows[i].metadata;
    const Value& got = metadata.at(rows[i].key);
    EXPECT_EQ(got, rows[i].expected) << rows[i].metadata;
    // The kind is checked on its own as well, so a number that reads back under another kind fails
    // even where the values compare equal.
    EXPECT_EQ(got.kind(), rows[i].expected.kind()) << rows[i].metadata;
    PackedMetadata packed;
    // read leaves the entry's map empty and hands over the packed bytes, which unpack on their own
    // to the same map.
    EXPECT_TRUE(store.read(i, packed).metadata.empty());
    EXPECT_EQ(packed.unpack(), metadata) << "the packed form read without the entry";
  }
  EXPECT_EQ(PackageEntries(store), store) << "a copy keeps the packed metadata";
}

// Lengths and counts in the records: seven bits a byte, low group first, the top bit set on every
// byte but the last. The bytes are written out, so a writer and reader that agree on a wrong
// form still fail here.
TEST(PackedBytes, Base128NumbersAreWrittenLowGroupFirst) {
  // 128 is low group 0 with the continuation bit (0x80), then 1 (0x01). 16383 is two full groups,
  // 0xff 0x7f. 2^64-1 needs ten bytes, the last holding its one remaining bit.
  struct Row {
    std::uint64_t n;
    std::string bytes;
  };
  const Row rows[] = {
      {0, std::string("\x00", 1)},
      {127, "\x7f"},
      {128, "\x80\x01"},
      {16383, "\xff\x7f"},
      {16384, "\x80\x80\x01"},
      {std::numeric_limits<std::uint64_t>::max(), "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
  };
  for (const Row& row : rows) {
    // The leading '<' shows that append_varint adds after existing text instead of replacing it.
    std::string appended = "<";
    packed::append_varint(appended, row.n);
    EXPECT_EQ(appended, "<" + row.bytes) << row.n;
    EXPECT_EQ(packed::varint_size(row.n), row.bytes.size()) << row.n;
    char buf[10];
    EXPECT_EQ(std::string(buf, packed::put_varint(buf, row.n)), row.bytes) << row.n;
    packed::Reader reader{row.bytes.data()};
    EXPECT_EQ(reader.varint(), row.n);
    // The reader must stop exactly after the last byte, so a wrong continuation bit shows up here.
    EXPECT_EQ(reader.at, row.bytes.data() + row.bytes.size()) << row.n;
  }
}

}  // namespace
}  // namespace tep_nix
