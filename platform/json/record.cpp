/*
 * Turns a parsed Value tree into typed values. The basic readers check the value's kind and, for
 * integers, its range, and report errors at the value's position. read_record takes a record as an
 * object or as an array, calls each Field's read callback on its value, and calls its clear
 * callback when an optional field is absent. read_enum_index maps a string, or a one-member object
 * with a null value, to a variant index.
 */
#include "platform/json/record.hpp"

#include <limits>
#include <unordered_set>

namespace platform::json {
namespace detail {

Status expect_array(const Value& v) {
  if (!v.is_array()) return std::unexpected(JsonError::invalid_type(v, "a sequence"));
  return {};
}

Status expect_map(const Value& v) {
  if (!v.is_object()) return std::unexpected(JsonError::invalid_type(v, "a map"));
  return {};
}

// The count is pluralised: fields 1 gives "struct S with 1 element", fields 3 "... with 3
// elements".
JsonError record_length_error(std::string_view struct_name, std::size_t fields, std::size_t length,
                              Position at) {
  return JsonError::invalid_length(length,
                                   "struct " + std::string(struct_name) + " with " +
                                       std::to_string(fields) +
                                       (fields == 1 ? " element" : " elements"),
                                   at);
}

}  // namespace detail

namespace {

// Unsigned values are compared with Int's maximum in 64 bits, so 4294967296 read as u32 is an
// invalid value. Signed values are refused when Int is unsigned. Floats, even 1.0, and all other
// kinds are an invalid type.
template <class Int>
Status read_integer(const Value& v, Int& out, std::string_view expected) {
  using Limits = std::numeric_limits<Int>;
  switch (v.kind()) {
    case Value::Kind::Unsigned:
      if (v.as_unsigned() > static_cast<std::uint64_t>(Limits::max()))
        return std::unexpected(JsonError::invalid_value(v, expected));
      out = static_cast<Int>(v.as_unsigned());
      return {};
    case Value::Kind::Signed:
      if (!Limits::is_signed) return std::unexpected(JsonError::invalid_value(v, expected));
      out = static_cast<Int>(v.as_signed());
      return {};
    case Value::Kind::Null:
    case Value::Kind::Bool:
    case Value::Kind::Float:
    case Value::Kind::String:
    case Value::Kind::Array:
    case Value::Kind::Object:
      break;
  }
  return std::unexpected(JsonError::invalid_type(v, expected));
}

// Members are matched by a linear scan over the fields and read in document order, so the first
// failing member decides the error. A declared key seen twice fails at the second key's position.
// Then absent fields are checked in declaration order: a Required one fails at the object's
// position, and the others run clear if they have one, so Defaulted fields keep their value.
Status read_from_object(const Value& v, std::initializer_list<Field> fields,
                        DuplicateKeys duplicates) {
  std::vector<bool> seen(fields.size(), false);
  std::unordered_set<std::string_view> unknown;  // hashed: an object may hold many
  for (const Member& m : v.as_object()) {
    std::size_t i = 0;
    for (const Field& f : fields) {
      if (f.key == m.key) break;
      ++i;
    }
    if (i == fields.size()) {
      if (duplicates == DuplicateKeys::Any && !unknown.insert(m.key).second)
        return std::unexpected(JsonError::duplicate_field(m.key, m.key_position));
      continue;
    }
    if (seen[i]) return std::unexpected(JsonError::duplicate_field(m.key, m.key_position));
    seen[i] = true;
    if (auto s = (fields.begin() + i)->read(m.value); !s) return s;
  }
  std::size_t i = 0;
  for (const Field& f : fields) {
    if (!seen[i++]) {
      if (f.presence == Field::Presence::Required)
        return std::unexpected(JsonError::missing_field(f.key, v.position()));
      if (f.clear) f.clear();
    }
  }
  return {};
}

// Too many values fail before any is read. Fields then take values by index; given [x], three
// fields whose second is required fail with length 1.
Status read_from_array(const Value& v, std::string_view name,
                       std::initializer_list<Field> fields) {
  const Array& items = v.as_array();
  if (items.size() > fields.size())
    return std::unexpected(
        detail::record_length_error(name, fields.size(), items.size(), v.position()));
  std::size_t i = 0;
  for (const Field& f : fields) {
    if (i < items.size()) {
      if (auto s = f.read(items[i]); !s) return s;
    } else if (f.presence == Field::Presence::Required) {
      return std::unexpected(
          detail::record_length_error(name, fields.size(), items.size(), v.position()));
    } else if (f.clear) {
      f.clear();
    }
    ++i;
  }
  return {};
}

}  // namespace

Status read_value(const Value& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(JsonError::invalid_type(v, "a string"));
  out = v.as_string();
  return {};
}

Status read_value(const Value& v, std::uint32_t& out) { return read_integer(v, out, "u32"); }
Status read_value(const Value& v, std::uint64_t& out) { return read_integer(v, out, "u64"); }
Status read_value(const Value& v, std::int64_t& out) { return read_integer(v, out, "i64"); }

Status read_value(const Value& v, bool& out) {
  if (!v.is_bool()) return std::unexpected(JsonError::invalid_type(v, "a boolean"));
  out = v.as_bool();
  return {};
}

Status read_value(const Value& v, Value& out) {
  out = v;
  return {};
}

Status read_record(const Value& v, std::string_view struct_name,
                   std::initializer_list<Field> fields, DuplicateKeys duplicates) {
  if (v.is_object()) return read_from_object(v, fields, duplicates);
  if (v.is_array()) return read_from_array(v, struct_name, fields);
  return std::unexpected(JsonError::invalid_type(v, "struct " + std::string(struct_name)));
}

// In object form the key is looked up before the value is checked, so {"user": 1} with a known
// "user" fails as invalid type "unit variant". With catch_all, an unknown key still needs a null
// value.
std::expected<std::size_t, JsonError> read_enum_index(const Value& v,
                                                      std::string_view enum_name,
                                                      std::span<const std::string_view> variants,
                                                      bool catch_all) {
  auto lookup = [&](const std::string& text,
                    Position at) -> std::expected<std::size_t, JsonError> {
    for (std::size_t i = 0; i < variants.size(); ++i)
      if (variants[i] == text) return i;
    if (catch_all) return variants.size();
    return std::unexpected(JsonError::unknown_variant(text, variants, at));
  };
  if (v.is_string()) return lookup(v.as_string(), v.position());
  if (v.is_object() && v.as_object().size() == 1) {
    const Member& m = v.as_object().front();
    auto index = lookup(m.key, m.key_position);
    if (index && !m.value.is_null())
      return std::unexpected(JsonError::invalid_type(m.value, "unit variant"));
    return index;
  }
  // Any other shape is refused as "enum <name>", including an empty object or one with two
  // members.
  return std::unexpected(JsonError::invalid_type(v, "enum " + std::string(enum_name)));
}

}  // namespace platform::json
