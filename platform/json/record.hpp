// Reading typed records from the document tree.
//
// A record type declares its fields once, in declaration order, with `read_record`:
//
//   Status read_value(const Value& v, CacheEntry& out) {   // in the record's namespace
//     return read_record(v, "CacheEntry", {field("name", out.name),
//                                          field("cache_url", out.cache_url),
//                                          field("cache_key", out.cache_key)});
//   }
//
// and is then read anywhere with `parse_as<CacheEntry>(text)` or as a member of another
// record (`std::vector<CacheEntry>`, `std::optional<CacheEntry>`, ...). The rules:
//   - a record is an object, or an array of its values in declaration order (trailing
//     optional values may be left out);
//   - unknown keys are ignored; a known key given twice is "duplicate field `x`" (with
//     `DuplicateKeys::Any`, an unknown key given twice too);
//   - a required key that is missing is "missing field `x`", the first in declaration order;
//   - a `std::optional` field that is absent or null is none;
//   - `field_or_default` keeps the preset value when the key is absent (null is read as the
//     type, so usually an error); `field_or_default_on_null` keeps it when absent or null;
//   - values are checked in document order, missing keys when the record ends.
// Enumerations are read with `read_enum` (a string, or {"text": null}). Free-form maps
// (`std::map<std::string, T>`, `ValueMap`) take the last of repeated keys.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json/error.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/value.hpp"

namespace platform::json {

using Status = std::expected<void, JsonError>;

// Readers of the basic types. Integers reject other kinds, fractions, negatives (for the
// unsigned ones) and values out of range; strings must be JSON strings.
Status read_value(const Value& v, std::string& out);
Status read_value(const Value& v, std::uint32_t& out);
Status read_value(const Value& v, std::uint64_t& out);
Status read_value(const Value& v, std::int64_t& out);
Status read_value(const Value& v, bool& out);
Status read_value(const Value& v, Value& out);

template <class T>
Status read_value(const Value& v, std::optional<T>& out);
template <class T>
Status read_value(const Value& v, std::vector<T>& out);
template <class T>
Status read_value(const Value& v, std::map<std::string, T>& out);

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

Status expect_array(const Value& v);
Status expect_map(const Value& v);
// The error of a record given as an array of `length` values where it has `fields` fields.
JsonError record_length_error(std::string_view struct_name, std::size_t fields,
                              std::size_t length, Position at);
}  // namespace detail

template <class T>
Status read_value(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto s = read_value(v, inner); !s) return s;
  out = std::move(inner);
  return {};
}

template <class T>
Status read_value(const Value& v, std::vector<T>& out) {
  if (auto s = detail::expect_array(v); !s) return s;
  out.clear();
  out.reserve(v.as_array().size());
  for (const Value& item : v.as_array()) {
    T elem{};
    if (auto s = read_value(item, elem); !s) return s;
    out.push_back(std::move(elem));
  }
  return {};
}

template <class T>
Status read_value(const Value& v, std::map<std::string, T>& out) {
  if (auto s = detail::expect_map(v); !s) return s;
  out.clear();
  for (const Member& m : v.as_object()) {
    T elem{};
    if (auto s = read_value(m.value, elem); !s) return s;
    out.insert_or_assign(m.key, std::move(elem));
  }
  return {};
}

// One declared field of a record; made by `field`, `field_or_default` and `field_with`.
struct Field {
  enum class Presence { Required, Optional, Defaulted };
  std::string_view key;
  Presence presence;
  std::function<Status(const Value&)> read;
  // Called when the key is absent and the field is Optional.
  std::function<void()> clear;
};

// A field read with `read_value`; required unless `out` is a std::optional.
template <class T>
Field field(std::string_view key, T& out) {
  Field f{key, Field::Presence::Required, [&out](const Value& v) { return read_value(v, out); },
          {}};
  if constexpr (detail::is_optional<T>::value) {
    f.presence = Field::Presence::Optional;
    f.clear = [&out] { out.reset(); };
  }
  return f;
}

// A field that may be absent, keeping the value `out` holds already (null is not absent).
template <class T>
Field field_or_default(std::string_view key, T& out) {
  return Field{key, Field::Presence::Defaulted,
               [&out](const Value& v) { return read_value(v, out); }, {}};
}

// A field that may be absent or null, both keeping the value `out` holds already.
template <class T>
Field field_or_default_on_null(std::string_view key, T& out) {
  return Field{key,
               Field::Presence::Defaulted,
               [&out](const Value& v) -> Status {
                 if (v.is_null()) return {};
                 return read_value(v, out);
               },
               {}};
}

// A field read with `reader(const Value&, U&) -> Status`; required unless `out` is a
// std::optional, in which case null is none and `reader` sees only the other values.
template <class T, class Reader>
Field field_with(std::string_view key, T& out, Reader reader) {
  if constexpr (detail::is_optional<T>::value) {
    return Field{key, Field::Presence::Optional,
                 [&out, reader](const Value& v) -> Status {
                   if (v.is_null()) {
                     out.reset();
                     return {};
                   }
                   typename T::value_type inner{};
                   if (auto s = reader(v, inner); !s) return s;
                   out = std::move(inner);
                   return {};
                 },
                 [&out] { out.reset(); }};
  } else {
    return Field{key, Field::Presence::Required,
                 [&out, reader](const Value& v) { return reader(v, out); }, {}};
  }
}

// Which keys of a record's object may not be given twice: the declared ones, or every key
// (documents whose format makes any repeated key an error).
enum class DuplicateKeys { Declared, Any };

// Reads the record `struct_name` (as named in messages) from an object or an array.
Status read_record(const Value& v, std::string_view struct_name,
                   std::initializer_list<Field> fields,
                   DuplicateKeys duplicates = DuplicateKeys::Declared);

// The index of the variant whose text `v` holds (a string, or a one-member object whose key
// is the text and whose value is null). When `catch_all` is set, any other text gives
// `variants.size()` instead of an "unknown variant" error.
std::expected<std::size_t, JsonError> read_enum_index(const Value& v,
                                                      std::string_view enum_name,
                                                      std::span<const std::string_view> variants,
                                                      bool catch_all);

template <class E>
struct EnumText {
  std::string_view text;
  E value;
};

namespace detail {
template <class E>
Status read_enum(const Value& v, std::string_view enum_name,
                 std::initializer_list<EnumText<E>> variants, const E* other, E& out) {
  std::vector<std::string_view> texts;
  texts.reserve(variants.size());
  for (const auto& e : variants) texts.push_back(e.text);
  auto index = read_enum_index(v, enum_name, texts, other != nullptr);
  if (!index) return std::unexpected(index.error());
  out = *index < texts.size() ? (variants.begin() + *index)->value : *other;
  return {};
}
}  // namespace detail

// An enumeration given by its texts:
//   read_enum(v, "InstalledBy", {{"system", InstalledBy::System}, {"user", ...}}, out)
template <class E>
Status read_enum(const Value& v, std::string_view enum_name,
                 std::initializer_list<EnumText<E>> variants, E& out) {
  return detail::read_enum(v, enum_name, variants, static_cast<const E*>(nullptr), out);
}

// The same with a catch-all variant that stands for every other text.
template <class E>
Status read_enum_or(const Value& v, std::string_view enum_name,
                    std::initializer_list<EnumText<E>> variants, E other, E& out) {
  return detail::read_enum(v, enum_name, variants, &other, out);
}

// Reads a whole document as T.
template <class T>
std::expected<T, JsonError> parse_as(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(doc.error());
  T out{};
  if (auto s = read_value(*doc, out); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace platform::json
