/*
 * Turns one line of the Nix tools' internal-json log into a typed entry. It checks the "@nix "
 * prefix and parses the rest as JSON. The object's single "action" string then picks one of four
 * readers, and each reader fills its struct through json::read_record and rejects levels and kinds
 * outside their ranges. Two helpers read positional values out of an entry's optional fields
 * array.
 */
#include "tep-nix/src/store/nix_log.hpp"

#include "platform/json/parse.hpp"
#include "platform/json/record.hpp"

namespace tep_nix {

namespace json = platform::json;

namespace {

constexpr std::string_view kPrefix = "@nix ";

// The ranges are levels 0 to 7, activity kinds 0 or 100 to 112, and result kinds 100 to 108.
bool valid_level(std::uint64_t v) { return v <= 7; }
bool valid_activity(std::uint64_t v) { return v == 0 || (v >= 100 && v <= 112); }
bool valid_result(std::uint64_t v) { return v >= 100 && v <= 108; }

std::optional<Actions> read_start(const json::Value& v) {
  Actions::Start s;
  // The fields are read as 64-bit values and checked before narrowing to a byte; otherwise a level
  // of 256 would silently become 0.
  std::uint64_t level = 0, type = 0;
  auto ok = json::read_record(
      v, "Start",
      {json::field("id", s.id), json::field("level", level), json::field("parent", s.parent),
       json::field("text", s.text), json::field("type", type), json::field("fields", s.fields)});
  if (!ok || !valid_level(level) || !valid_activity(type)) return std::nullopt;
  s.level = static_cast<std::uint8_t>(level);
  s.type = static_cast<std::uint8_t>(type);
  return Actions{std::move(s)};
}

std::optional<Actions> read_stop(const json::Value& v) {
  Actions::Stop s;
  // A stop entry carries only its id.
  if (!json::read_record(v, "Stop", {json::field("id", s.id)})) return std::nullopt;
  return Actions{s};
}

std::optional<Actions> read_message(const json::Value& v) {
  Actions::Message m;
  std::uint64_t level = 0;
  auto ok = json::read_record(
      v, "Message",
      {json::field("level", level), json::field("msg", m.msg), json::field("raw_msg", m.raw_msg),
       json::field("file", m.file), json::field("line", m.line), json::field("column", m.column)});
  // As with start, the range is checked before the cast.
  if (!ok || !valid_level(level)) return std::nullopt;
  m.level = static_cast<std::uint8_t>(level);
  return Actions{std::move(m)};
}

std::optional<Actions> read_result(const json::Value& v) {
  Actions::Result r;
  // Read wide for the same reason as in read_start.
  std::uint64_t type = 0;
  auto ok = json::read_record(
      v, "Result",
      {json::field("fields", r.fields), json::field("id", r.id), json::field("type", type)});
  if (!ok || !valid_result(type)) return std::nullopt;
  r.type = static_cast<std::uint8_t>(type);
  return Actions{std::move(r)};
}

// The one "action" text of the object, or nullptr (absent, repeated or not a string).
const std::string* action_of(const json::Object& obj) {
  const std::string* found = nullptr;
  for (const auto& m : obj) {
    if (m.key != "action") continue;
    // The loop does not stop at the first match, so a later duplicate is still seen.
    if (found || !m.value.is_string()) return nullptr;
    found = &m.value.as_string();
  }
  return found;
}

}  // namespace

std::optional<Actions> parse_nix_log_line(std::string_view line) {
  if (!line.starts_with(kPrefix)) return std::nullopt;
  auto doc = json::parse(line.substr(kPrefix.size()));
  // Records may elsewhere be given as arrays, but only an object can carry the tag.
  if (!doc || !doc->is_object()) return std::nullopt;
  const std::string* action = action_of(doc->as_object());
  if (!action) return std::nullopt;
  if (*action == "start") return read_start(*doc);
  if (*action == "stop") return read_stop(*doc);
  if (*action == "msg") return read_message(*doc);
  if (*action == "result") return read_result(*doc);
  // Any other action text gives no entry.
  return std::nullopt;
}

// Only a value of kind Unsigned qualifies. A missing array, an index past its end or any other
// kind gives none.
std::optional<std::uint64_t> field_unsigned(const std::optional<LogFields>& fields, std::size_t i) {
  if (!fields || i >= fields->size()) return std::nullopt;
  const json::Value& v = (*fields)[i];
  if (v.kind() != json::Value::Kind::Unsigned) return std::nullopt;
  return v.as_unsigned();
}

// The pointer refers into `fields`, so it is valid only as long as that array lives unchanged.
const std::string* field_string(const std::optional<LogFields>& fields, std::size_t i) {
  if (!fields || i >= fields->size() || !(*fields)[i].is_string()) return nullptr;
  return &(*fields)[i].as_string();
}

}  // namespace tep_nix
