// The document tree that the JSON reader builds and the writer prints. Objects keep their
// members in document order, repeated keys included, so that the record layer can decide
// whether a repeated key is an error (records) or the last one wins (free-form maps).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::json {

// Where a value ends in its document (1-based line, column counted in bytes of that line).
// Line 0 means "not from a document" (a value built in code).
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
 public:
  // Integers keep their exact kind: a non-negative integer is always Unsigned, a negative one
  // Signed; anything with a fraction or exponent, or beyond 64 bits, is Float.
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

  Value() = default;
  // Defined below Member: clang instantiates the variant's members when it compiles an
  // in-class constructor body, and Member must be complete by then.
  Value(std::nullptr_t);
  Value(bool b);
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i);
  Value(double d);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_number() const {
    return kind() == Kind::Unsigned || kind() == Kind::Signed || kind() == Kind::Float;
  }

  // Accessors; calling one on a value of another kind is a fault of the program and throws
  // std::logic_error ("BUG: ...").
  bool as_bool() const;
  std::uint64_t as_unsigned() const;
  std::int64_t as_signed() const;
  double as_float() const;
  const std::string& as_string() const;
  const Array& as_array() const;
  const Object& as_object() const;
  std::string& as_string();
  Array& as_array();
  Object& as_object();

  // The value of the last member named `key` (free-form map semantics), or nullptr; nullptr
  // also when this is not an object.
  const Value* find(std::string_view key) const;

  Position position() const { return pos_; }
  void set_position(Position p) { pos_ = p; }

  // Structural equality; positions are not compared.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      data_;
  Position pos_;
};

struct Member {
  std::string key;
  Value value;
  // Where the key ends in its document.
  Position key_position;
  friend bool operator==(const Member& a, const Member& b) {
    return a.key == b.key && a.value == b.value;
  }
};

template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
Value::Value(I i) {
  if constexpr (std::is_signed_v<I>) {
    if (i < 0) {
      data_ = static_cast<std::int64_t>(i);
      return;
    }
  }
  data_ = static_cast<std::uint64_t>(i);
}
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
inline Value::Value(double d) : data_(d) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}

// A free-form map (such as a package's publisher metadata): sorted by key, last repeated key
// wins when read.
using ValueMap = std::map<std::string, Value>;

}  // namespace platform::json
