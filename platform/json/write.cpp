#include "platform/json/write.hpp"

#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>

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
      // A repeated key (possible only in a tree read from a document) keeps its first place
      // and its last value, as a reader of free-form maps sees it. The members are placed
      // straight into the object's list: the library's keyed insertion searches that list,
      // which made large objects quadratic.
      ordered o = ordered::object();
      auto& members = static_cast<ordered::object_t::Container&>(*o.get_ptr<ordered::object_t*>());
      const Object& source = v.as_object();
      members.reserve(source.size());
      std::unordered_map<std::string_view, std::size_t> place;
      place.reserve(source.size());
      for (const Member& m : source) {
        auto [at, fresh] = place.try_emplace(m.key, members.size());
        if (fresh) {
          members.emplace_back(m.key, convert(m.value));
        } else {
          members[at->second].second = convert(m.value);
        }
      }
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
