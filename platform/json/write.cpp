#include "platform/json/write.hpp"

#include <nlohmann/json.hpp>

namespace platform::json {
namespace {

using ordered = nlohmann::ordered_json;

ordered convert(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return nullptr;
    case Value::Kind::Bool:
      return v.as_bool();
    case Value::Kind::Unsigned:
      return v.as_unsigned();
    case Value::Kind::Signed:
      return v.as_signed();
    case Value::Kind::Float:
      return v.as_float();
    case Value::Kind::String:
      return v.as_string();
    case Value::Kind::Array: {
      ordered a = ordered::array();
      for (const Value& item : v.as_array()) a.push_back(convert(item));
      return a;
    }
    case Value::Kind::Object: {
      ordered o = ordered::object();
      // A repeated key (possible only in a tree read from a document) keeps its first place
      // and its last value, as a reader of free-form maps sees it.
      for (const Member& m : v.as_object()) o[m.key] = convert(m.value);
      return o;
    }
  }
  return nullptr;
}

}  // namespace

std::string write_pretty(const Value& v) {
  return convert(v).dump(2, ' ', false, ordered::error_handler_t::replace);
}

}  // namespace platform::json
