// A package's publisher metadata held as one string of bytes instead of a tree of JSON nodes.
// An index may carry a small object on thousands of its entries, and the whole candidate set
// lives through a run; the tree form cost several hundred bytes of heap per object. The bytes
// are turned back into the map only where the metadata is handed on (a package request).
//
// Every value reads back as it was packed: kinds and numbers exactly (a float by its bits),
// strings byte for byte, and objects with their members in order, a repeated key included.
#pragma once

#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace tep_nix {

class PackedMetadata {
 public:
  PackedMetadata() = default;
  explicit PackedMetadata(const platform::json::ValueMap& map);
  // Bytes made by `bytes()` of another PackedMetadata (for example kept in a record).
  static PackedMetadata from_bytes(std::string_view bytes);

  bool empty() const { return bytes_.empty(); }  // the empty map packs to nothing
  std::string_view bytes() const { return bytes_; }
  platform::json::ValueMap unpack() const;

 private:
  std::string bytes_;
};

// The map packed into `bytes`, which must come from `PackedMetadata::bytes()`.
platform::json::ValueMap unpack_metadata(std::string_view bytes);

}  // namespace tep_nix
