// The strict JSON reader and the writer: any bytes either fail to read or give a tree whose
// pretty form reads back to the same tree (repeated keys aside, which the writer merges) and
// is a fixed point of writing.
#include <cstdint>
#include <string>

#include "fuzz/check.hpp"
#include "platform/json/json.hpp"

namespace {

using platform::json::Value;

// Whether some object of the tree repeats a key, which the writer folds into one member.
bool has_repeated_key(const Value& v, std::size_t depth = 0) {
  if (v.is_array()) {
    for (const Value& item : v.as_array())
      if (has_repeated_key(item, depth + 1)) return true;
  } else if (v.is_object()) {
    const auto& members = v.as_object();
    for (std::size_t i = 0; i < members.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j)
        if (members[i].key == members[j].key) return true;
      if (has_repeated_key(members[i].value, depth + 1)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  auto doc = platform::json::parse(text);
  // White space after a document never changes whether it reads.
  FUZZ_CHECK(platform::json::parse(std::string(text) + " \n").has_value() == doc.has_value());
  if (!doc) return 0;
  const std::string written = platform::json::write_pretty(*doc);
  auto again = platform::json::parse(written);
  FUZZ_CHECK(again.has_value(), written);
  if (!has_repeated_key(*doc)) FUZZ_CHECK(*again == *doc, written);
  FUZZ_CHECK(platform::json::write_pretty(*again) == written, written);
  return 0;
}
