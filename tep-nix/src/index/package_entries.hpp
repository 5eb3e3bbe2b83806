// The packages of one index, held compactly: an index offers tens of thousands of packages and
// a run may hold several indexes at once on a board with little memory, so each entry's texts
// are kept back to back in fixed-size blocks rather than as objects with heap strings of their
// own. An entry is read back as a PackageEntry (a copy); its name and version can be seen in
// place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"
#include "tep-nix/src/index/packed_metadata.hpp"
#include "tep-nix/src/manifest/manifest.hpp"

namespace tep_nix {

struct PackageEntry {
  std::string name;
  std::string version;
  std::optional<std::string> cache;
  std::string store_path;
  std::optional<std::string> category;
  std::optional<std::string> description;
  std::optional<ApplyStrategy> upgrade_strategy;
  std::optional<ApplyStrategy> install_strategy;
  // Publisher data, not interpreted here; empty when the key is absent.
  platform::json::ValueMap metadata;
  friend bool operator==(const PackageEntry&, const PackageEntry&) = default;
};

class PackageEntries {
 public:
  // Records are written into blocks of this size; a record larger than a block gets a block
  // of its own, rounded up to whole blocks.
  static constexpr std::size_t kBlockBytes = 256 * 1024;

  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = PackageEntry;
    using difference_type = std::ptrdiff_t;
    using reference = PackageEntry;
    using pointer = void;

    const_iterator() = default;
    const_iterator(const PackageEntries* owner, std::size_t i) : owner_(owner), i_(i) {}
    PackageEntry operator*() const { return (*owner_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++i_;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.i_ == b.i_;
    }

   private:
    const PackageEntries* owner_ = nullptr;
    std::size_t i_ = 0;
  };
  using value_type = PackageEntry;
  using iterator = const_iterator;

  PackageEntries() = default;
  PackageEntries(std::initializer_list<PackageEntry> entries);
  PackageEntries(const PackageEntries& other);
  PackageEntries(PackageEntries&&) noexcept = default;
  PackageEntries& operator=(const PackageEntries& other);
  PackageEntries& operator=(PackageEntries&&) noexcept = default;
  ~PackageEntries() = default;

  std::size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }
  PackageEntry operator[](std::size_t i) const;
  PackageEntry at(std::size_t i) const;  // std::out_of_range past the end
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  // The entry's texts seen in place, valid while the container lives and is not cleared.
  std::string_view name(std::size_t i) const;
  std::string_view version(std::size_t i) const;

  // The entry with its metadata left packed: the result's `metadata` is empty and `metadata`
  // receives the packed form.
  PackageEntry read(std::size_t i, PackedMetadata& metadata) const;

  // Copies the entry's fields in, the metadata packed. Throws std::length_error past 4 GiB of
  // records.
  void push_back(const PackageEntry& entry);
  void clear();

  friend bool operator==(const PackageEntries& a, const PackageEntries& b);

 private:
  const char* record(std::size_t i) const;
  char* claim(std::size_t bytes);
  void write(const PackageEntry& entry, const PackedMetadata& metadata);

  // Records by address: block slot `address / kBlockBytes`, then the offset in it. A block of
  // several slots is entered once per slot, each entry pointing at its part.
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<char*> slots_;
  std::uint32_t end_ = 0;
  std::vector<std::uint32_t> starts_;
};

}  // namespace tep_nix
