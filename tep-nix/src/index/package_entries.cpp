/*
 * Holds PackageEntry values as packed byte records in large blocks, each found by a 32-bit offset
 * in starts_, and decodes a fresh PackageEntry on each read. write measures a record first, claim
 * reserves that many contiguous bytes, then the fields are written in the order that read decodes
 * them. name and version are read straight from the record without building an entry. Copying
 * re-encodes every record, and equality compares decoded entries, so block layout never affects
 * either.
 */
#include "tep-nix/src/index/package_entries.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "tep-nix/src/index/packed_bytes.hpp"

namespace tep_nix {

// A record: one flag byte, then name, version and store path, then the optional texts that are
// present, each as a little-endian base-128 length and its bytes, the metadata among them in
// its packed form (PackedMetadata). The flag byte holds the presence bits and both strategies (two bits each:
// none, or the value plus one). A store path is the largest text of most entries and usually
// repeats the store directory and the entry's name (and version): its length carries in its
// two low bits which of those are left out.
namespace {

constexpr std::string_view kStoreDir = "/nix/store/";
// The form goes in the two low bits of the store path head, so it must stay below 4.
enum StorePathForm : unsigned {
  kWhole,           // as written
  kInStore,         // kStoreDir + rest
  kNamed,           // kStoreDir + rest + "-" + name
  kNamedVersioned,  // kStoreDir + rest + "-" + name + "-" + version
};

struct StorePathParts {
  StorePathForm form;
  std::string_view rest;
};

// Removes "-" + `part` from the end of `text` when it ends so.
bool drop_part(std::string_view& text, std::string_view part) {
  if (text.size() <= part.size() || !text.ends_with(part)) return false;
  if (text[text.size() - part.size() - 1] != '-') return false;
  text.remove_suffix(part.size() + 1);
  return true;
}

// Example: "/nix/store/abc-pkg-1.0.0", name "pkg", version "1.0.0". Dropping the prefix leaves
// "abc-pkg-1.0.0", then dropping the version leaves "abc-pkg", then dropping the name leaves
// "abc", giving kNamedVersioned with rest "abc". store_path_of rebuilds the same text.
StorePathParts store_path_parts(const PackageEntry& e) {
  std::string_view path = e.store_path;
  if (!path.starts_with(kStoreDir)) return {kWhole, path};
  path.remove_prefix(kStoreDir.size());
  // Each attempt works on its own copy of path, so a version that matches but a name that doesn't
  // leaves path whole for the kNamed attempt.
  if (std::string_view rest = path; drop_part(rest, e.version) && drop_part(rest, e.name))
    return {kNamedVersioned, rest};
  if (std::string_view rest = path; drop_part(rest, e.name)) return {kNamed, rest};
  return {kInStore, path};
}

std::string store_path_of(StorePathForm form, std::string_view rest, const PackageEntry& e) {
  if (form == kWhole) return std::string(rest);
  std::string path;
  path.reserve(kStoreDir.size() + rest.size() + e.name.size() + e.version.size() + 2);
  path.append(kStoreDir).append(rest);
  if (form != kInStore) path.append("-").append(e.name);
  if (form == kNamedVersioned) path.append("-").append(e.version);
  return path;
}

constexpr unsigned kCache = 1u << 0;
constexpr unsigned kCategory = 1u << 1;
constexpr unsigned kDescription = 1u << 2;
constexpr unsigned kMetadata = 1u << 3;
constexpr unsigned kUpgradeShift = 4;
constexpr unsigned kInstallShift = 6;
// Stored as the value plus one, with 0 for none, so the two bits per strategy hold at most 3.
static_assert(std::to_underlying(ApplyStrategy::Unknown) < 3, "a strategy takes two bits");

using packed::put_varint;
using packed::varint_size;

char* put_bytes(char* out, std::string_view bytes) {
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

char* put_text(char* out, std::string_view text) {
  return put_bytes(put_varint(out, text.size()), text);
}

std::size_t text_size(std::string_view text) { return varint_size(text.size()) + text.size(); }

unsigned strategy_bits(const std::optional<ApplyStrategy>& s) {
  return s ? 1u + static_cast<unsigned>(std::to_underlying(*s)) : 0u;
}

std::optional<ApplyStrategy> strategy_of(unsigned bits) {
  if (bits == 0) return std::nullopt;
  return static_cast<ApplyStrategy>(bits - 1);
}

using Reader = packed::Reader;

}  // namespace

// Each entry is encoded through push_back in list order.
PackageEntries::PackageEntries(std::initializer_list<PackageEntry> entries) {
  starts_.reserve(entries.size());
  for (const PackageEntry& e : entries) push_back(e);
}

// The packed metadata is carried straight across, one PackedMetadata reused for every record,
// without being unpacked.
PackageEntries::PackageEntries(const PackageEntries& other) {
  starts_.reserve(other.size());
  PackedMetadata metadata;
  for (std::size_t i = 0; i < other.size(); ++i) {
    PackageEntry e = other.read(i, metadata);
    write(e, metadata);
  }
}

PackageEntries& PackageEntries::operator=(const PackageEntries& other) {
  // Builds the copy first and then moves it in.
  if (this != &other) *this = PackageEntries(other);
  return *this;
}

const char* PackageEntries::record(std::size_t i) const {
  std::uint32_t address = starts_[i];
  // A record never straddles two allocations, so an address past its slot still lies in the same
  // contiguous block.
  return slots_[address / kBlockBytes] + address % kBlockBytes;
}

// When the tail of the last allocation is too small, a fresh allocation of enough whole blocks is
// made and the old tail is skipped. end_ jumps to the old capacity, so every record is contiguous.
// Addresses must fit in 32 bits, hence the 4 GiB check before allocating.
char* PackageEntries::claim(std::size_t bytes) {
  std::uint64_t capacity = std::uint64_t{slots_.size()} * kBlockBytes;
  if (capacity - end_ < bytes) {
    std::uint64_t count = std::max<std::uint64_t>(1, (bytes + kBlockBytes - 1) / kBlockBytes);
    if (capacity + count * kBlockBytes > std::numeric_limits<std::uint32_t>::max())
      throw std::length_error("package index records exceed 4 GiB");
    auto block = std::make_unique_for_overwrite<char[]>(count * kBlockBytes);
    for (std::uint64_t k = 0; k < count; ++k) slots_.push_back(block.get() + k * kBlockBytes);
    blocks_.push_back(std::move(block));
    end_ = static_cast<std::uint32_t>(capacity);
  }
  char* at = slots_[end_ / kBlockBytes] + end_ % kBlockBytes;
  starts_.push_back(end_);
  end_ += static_cast<std::uint32_t>(bytes);
  return at;
}

void PackageEntries::push_back(const PackageEntry& entry) {
  write(entry, PackedMetadata(entry.metadata));
}

void PackageEntries::write(const PackageEntry& e, const PackedMetadata& metadata) {
  unsigned flags = strategy_bits(e.upgrade_strategy) << kUpgradeShift |
                   strategy_bits(e.install_strategy) << kInstallShift;
  StorePathParts store_path = store_path_parts(e);
  // Example: a rest of 3 bytes in form kNamedVersioned (3) gives a head of 3 << 2 | 3 = 15.
  std::uint64_t store_path_head = std::uint64_t{store_path.rest.size()} << 2 | store_path.form;
  // This size must equal exactly what the writes below emit, since claim has already advanced end_
  // by it.
  std::size_t size = 1 + text_size(e.name) + text_size(e.version) + varint_size(store_path_head) +
                     store_path.rest.size();
  if (e.cache) flags |= kCache, size += text_size(*e.cache);
  if (e.category) flags |= kCategory, size += text_size(*e.category);
  if (e.description) flags |= kDescription, size += text_size(*e.description);
  if (!metadata.empty()) flags |= kMetadata, size += text_size(metadata.bytes());

  char* out = claim(size);
  *out++ = static_cast<char>(flags);
  out = put_text(out, e.name);
  out = put_text(out, e.version);
  out = put_bytes(put_varint(out, store_path_head), store_path.rest);
  if (e.cache) out = put_text(out, *e.cache);
  if (e.category) out = put_text(out, *e.category);
  if (e.description) out = put_text(out, *e.description);
  if (!metadata.empty()) put_text(out, metadata.bytes());
}

PackageEntry PackageEntries::operator[](std::size_t i) const {
  PackedMetadata metadata;
  PackageEntry e = read(i, metadata);
  e.metadata = metadata.unpack();
  return e;
}

PackageEntry PackageEntries::read(std::size_t i, PackedMetadata& metadata) const {
  Reader r{record(i)};
  unsigned flags = r.byte();
  PackageEntry e;
  e.name = r.text();
  e.version = r.text();
  std::uint64_t store_path_head = r.varint();
  std::string_view rest = r.bytes(store_path_head >> 2);
  // Name and version are decoded before this line, so a named form can rebuild its suffixes from
  // them.
  e.store_path = store_path_of(static_cast<StorePathForm>(store_path_head & 3), rest, e);
  if (flags & kCache) e.cache = std::string(r.text());
  if (flags & kCategory) e.category = std::string(r.text());
  if (flags & kDescription) e.description = std::string(r.text());
  e.upgrade_strategy = strategy_of(flags >> kUpgradeShift & 3);
  e.install_strategy = strategy_of(flags >> kInstallShift & 3);
  metadata = flags & kMetadata ? PackedMetadata::from_bytes(r.text()) : PackedMetadata();
  return e;
}

PackageEntry PackageEntries::at(std::size_t i) const {
  if (i >= size()) throw std::out_of_range("PackageEntries::at");
  return (*this)[i];
}

std::string_view PackageEntries::name(std::size_t i) const {
  // Skips the flag byte; name is the first text.
  Reader r{record(i) + 1};
  return r.text();
}

std::string_view PackageEntries::version(std::size_t i) const {
  Reader r{record(i) + 1};
  r.text();
  return r.text();
}

// Replacing with an empty store frees every block and clears the offsets.
void PackageEntries::clear() { *this = PackageEntries(); }

bool operator==(const PackageEntries& a, const PackageEntries& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace tep_nix
