#include "tep-nix/src/index/packed_metadata.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "tep-nix/src/index/packed_bytes.hpp"

namespace tep_nix {

namespace json = platform::json;

// The map: its member count, then each key and value. A value: one byte of kind
// (json::Value::Kind), then for an integer its magnitude (a negative n as -(n + 1)), for a
// float its eight bytes, for a string its length and bytes, for an array its item count and
// items, for an object its member count and each key and value. Counts and lengths are
// little-endian base-128. The empty map packs to no bytes at all.
namespace {

using Kind = json::Value::Kind;

void put_varint(std::string& out, std::uint64_t n) { packed::append_varint(out, n); }
void put_text(std::string& out, std::string_view text) { packed::append_text(out, text); }

void put_value(std::string& out, const json::Value& v) {
  out.push_back(static_cast<char>(std::to_underlying(v.kind())));
  switch (v.kind()) {
    case Kind::Null:
      return;
    case Kind::Bool:
      out.push_back(v.as_bool() ? 1 : 0);
      return;
    case Kind::Unsigned:
      put_varint(out, v.as_unsigned());
      return;
    case Kind::Signed:
      put_varint(out, ~static_cast<std::uint64_t>(v.as_signed()));
      return;
    case Kind::Float: {
      auto bits = std::bit_cast<std::uint64_t>(v.as_float());
      for (int k = 0; k < 8; ++k, bits >>= 8) out.push_back(static_cast<char>(bits & 0xff));
      return;
    }
    case Kind::String:
      put_text(out, v.as_string());
      return;
    case Kind::Array:
      put_varint(out, v.as_array().size());
      for (const json::Value& item : v.as_array()) put_value(out, item);
      return;
    case Kind::Object:
      put_varint(out, v.as_object().size());
      for (const json::Member& m : v.as_object()) {
        put_text(out, m.key);
        put_value(out, m.value);
      }
      return;
  }
}

struct Reader : packed::Reader {
  std::string text() { return std::string(packed::Reader::text()); }

  json::Value value() {
    switch (static_cast<Kind>(byte())) {
      case Kind::Null:
        return json::Value();
      case Kind::Bool:
        return json::Value(byte() != 0);
      case Kind::Unsigned:
        return json::Value(varint());
      case Kind::Signed:
        return json::Value(static_cast<std::int64_t>(~varint()));
      case Kind::Float: {
        std::uint64_t bits = 0;
        for (int k = 0; k < 8; ++k) bits |= std::uint64_t{byte()} << (8 * k);
        return json::Value(std::bit_cast<double>(bits));
      }
      case Kind::String:
        return json::Value(text());
      case Kind::Array: {
        json::Array a(static_cast<std::size_t>(varint()));
        for (json::Value& item : a) item = value();
        return json::Value(std::move(a));
      }
      case Kind::Object: {
        json::Object o(static_cast<std::size_t>(varint()));
        for (json::Member& m : o) {
          m.key = text();
          m.value = value();
        }
        return json::Value(std::move(o));
      }
    }
    return json::Value();
  }
};

}  // namespace

PackedMetadata::PackedMetadata(const json::ValueMap& map) {
  if (map.empty()) return;
  put_varint(bytes_, map.size());
  for (const auto& [key, value] : map) {
    put_text(bytes_, key);
    put_value(bytes_, value);
  }
}

PackedMetadata PackedMetadata::from_bytes(std::string_view bytes) {
  PackedMetadata m;
  m.bytes_ = bytes;
  return m;
}

json::ValueMap PackedMetadata::unpack() const { return unpack_metadata(bytes_); }

json::ValueMap unpack_metadata(std::string_view bytes) {
  json::ValueMap map;
  if (bytes.empty()) return map;
  Reader r{{bytes.data()}};
  for (std::uint64_t n = r.varint(); n > 0; --n) {
    std::string key = r.text();
    map.insert_or_assign(map.end(), std::move(key), r.value());
  }
  return map;
}

}  // namespace tep_nix
