/*
 * Gives `Value`'s typed accessors, member lookup and equality. Each accessor checks which kind the
 * variant holds. A mismatch throws `std::logic_error` with a message naming the kind that was
 * wanted. `find` follows free-form map rules over objects that keep repeated keys.
 */
#include "platform/json/value.hpp"

#include <stdexcept>

namespace platform::json {
namespace {

// `[[noreturn]]` lets `get` and `get_mut` end without a return after the failed check.
[[noreturn]] void wrong_kind(const char* wanted) {
  throw std::logic_error(std::string("BUG: JSON value is not ") + wanted);
}

template <class T>
const T& get(const auto& data, const char* wanted) {
  if (const T* p = std::get_if<T>(&data)) return *p;
  wrong_kind(wanted);
}

template <class T>
T& get_mut(auto& data, const char* wanted) {
  if (T* p = std::get_if<T>(&data)) return *p;
  wrong_kind(wanted);
}

}  // namespace

bool Value::as_bool() const { return get<bool>(data_, "a boolean"); }
std::uint64_t Value::as_unsigned() const { return get<std::uint64_t>(data_, "unsigned"); }
std::int64_t Value::as_signed() const { return get<std::int64_t>(data_, "signed"); }
double Value::as_float() const { return get<double>(data_, "a float"); }
const std::string& Value::as_string() const { return get<std::string>(data_, "a string"); }
const Array& Value::as_array() const { return get<Array>(data_, "an array"); }
const Object& Value::as_object() const { return get<Object>(data_, "an object"); }
std::string& Value::as_string() { return get_mut<std::string>(data_, "a string"); }
Array& Value::as_array() { return get_mut<Array>(data_, "an array"); }
Object& Value::as_object() { return get_mut<Object>(data_, "an object"); }

// The members are scanned from the last one back. So when a key repeats, the last member with that
// key wins. For example, `{"a":1,"a":2}` finds 2.
const Value* Value::find(std::string_view key) const {
  const Object* o = std::get_if<Object>(&data_);
  if (!o) return nullptr;
  for (auto it = o->rbegin(); it != o->rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

// Only the variant is compared, so the same value read from different places is equal. `Member`'s
// equality also leaves out `key_position`.
bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

}  // namespace platform::json
