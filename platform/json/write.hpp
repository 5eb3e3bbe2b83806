// The JSON writer: two-space pretty print, members in the order given, no final newline.
//
// A record type writes itself with an `ObjectBuilder`, keys in declaration order:
//
//   Value to_value(const CacheEntry& c) {   // in the record's namespace
//     return ObjectBuilder().add("name", c.name).add("cache_url", c.cache_url).build();
//   }
//
// and is then written with `write_pretty(to_value(x))`. An empty std::optional is written
// as null.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/value.hpp"

namespace platform::json {

// Strings are escaped as JSON requires (quotation mark, reverse solidus, control characters)
// and otherwise written as UTF-8; invalid UTF-8 is replaced by U+FFFD.
std::string write_pretty(const Value& v);

// Writes a document in pieces, for one too large to hold as a tree: containers are opened and
// closed one at a time and every value in them is given whole. The pieces joined are the text
// that write_pretty gives for the whole tree. A string is handed over where it stands, in
// pieces that refer to it between the characters it escapes, so that a long one is not copied.
//
//   PieceWriter w(sink);
//   w.begin_object();
//   w.key("pools");
//   w.begin_array();
//   for (...) w.value(to_value(pool));
//   w.end_array();
//   w.end_object();
class PieceWriter {
 public:
  using Sink = std::function<void(std::string_view)>;
  explicit PieceWriter(Sink sink) : sink_(std::move(sink)) {}

  void begin_object() { open('{'); }
  void begin_array() { open('['); }
  void end_object() { close('}'); }
  void end_array() { close(']'); }
  // The key of the next member of the innermost object.
  void key(std::string_view k);
  // A whole value: the next element of an array, the value of the member whose key came last,
  // or the document.
  void value(const Value& v);
  // The same for a string value, which must outlive the call only.
  void string(std::string_view text);
  // The same for a string value given in pieces, each handed over as `string` hands over its
  // text: begin_string(), string_piece() for each piece in order, end_string().
  void begin_string();
  void string_piece(std::string_view text);
  void end_string();

 private:
  void next_place();
  void flush_gathered();
  void plain(std::string_view run);
  void open(char bracket);
  void close(char bracket);

  Sink sink_;
  std::string gathered_;             // the escapes and short runs of the string being written
  std::vector<std::size_t> counts_;  // members or elements so far, per open container
  bool after_key_ = false;
};

inline Value to_value(const Value& v) { return v; }
inline Value to_value(const std::string& s) { return Value(s); }
inline Value to_value(std::string_view s) { return Value(s); }
inline Value to_value(const char* s) { return Value(s); }
inline Value to_value(bool b) { return Value(b); }
inline Value to_value(double d) { return Value(d); }
inline Value to_value(const Array& a) { return Value(a); }
inline Value to_value(const Object& o) { return Value(o); }
template <std::integral I>
requires(!std::same_as<I, bool>) Value to_value(I i) { return Value(i); }
template <class T>
Value to_value(const std::optional<T>& o);
template <class T>
Value to_value(const std::vector<T>& items);
template <class T>
Value to_value(const std::map<std::string, T>& map);

template <class T>
Value to_value(const std::optional<T>& o) {
  return o ? to_value(*o) : Value();
}

template <class T>
Value to_value(const std::vector<T>& items) {
  Array a;
  a.reserve(items.size());
  for (const T& item : items) a.push_back(to_value(item));
  return Value(std::move(a));
}

template <class T>
Value to_value(const std::map<std::string, T>& map) {
  Object o;
  o.reserve(map.size());
  for (const auto& [k, v] : map) o.push_back(Member{k, to_value(v), {}});
  return Value(std::move(o));
}

class ObjectBuilder {
 public:
  template <class T>
  ObjectBuilder& add(std::string_view key, const T& value) {
    members_.push_back(Member{std::string(key), to_value(value), {}});
    return *this;
  }
  // Hands over the members; the builder is empty afterwards.
  Value build() { return Value(std::move(members_)); }

 private:
  Object members_;
};

}  // namespace platform::json
