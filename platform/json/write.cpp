#include "platform/json/write.hpp"

#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>

#include "platform/core/text.hpp"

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

void PieceWriter::next_place() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  sink_(counts_.back()++ == 0 ? "\n" : ",\n");
  sink_(std::string(2 * counts_.size(), ' '));
}

void PieceWriter::key(std::string_view k) {
  next_place();
  sink_(write_pretty(Value(k)) + ": ");
  after_key_ = true;
}

void PieceWriter::value(const Value& v) {
  if (v.is_string()) return string(v.as_string());
  next_place();
  std::string text = write_pretty(v);
  if (counts_.empty()) return sink_(text);
  // A string never holds a raw line break, so every one in the text starts a line to indent.
  std::string indented;
  indented.reserve(text.size());
  const std::string indent(2 * counts_.size(), ' ');
  for (char c : text) {
    indented.push_back(c);
    if (c == '\n') indented += indent;
  }
  sink_(indented);
}

void PieceWriter::string(std::string_view text) {
  begin_string();
  string_piece(text);
  end_string();
}

void PieceWriter::begin_string() {
  next_place();
  gathered_ = "\"";
}

void PieceWriter::end_string() {
  gathered_ += '"';
  flush_gathered();
  std::string().swap(gathered_);
}

// Runs of at least kByReference bytes are handed over as they stand; the rest is gathered first,
// so that a short string is one piece and a text of many escapes does not become as many pieces.
constexpr std::size_t kByReference = 4096;

void PieceWriter::flush_gathered() {
  if (!gathered_.empty()) sink_(gathered_);
  gathered_.clear();
}

void PieceWriter::plain(std::string_view run) {
  if (run.size() >= kByReference) {
    flush_gathered();
    sink_(run);
    return;
  }
  gathered_.append(run);
  if (gathered_.size() >= kByReference) flush_gathered();
}

// A piece escaped as write_pretty escapes a string: a quotation mark, a reverse solidus and the
// control characters; all else as it is.
void PieceWriter::string_piece(std::string_view text) {
  if (!is_valid_utf8(text)) {
    // The replacement characters come from the whole-tree writer; its quotation marks go.
    const std::string quoted = write_pretty(Value(text));
    gathered_.append(quoted, 1, quoted.size() - 2);
    return;
  }
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    plain(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        gathered_ += "\\\"";
        break;
      case '\\':
        gathered_ += "\\\\";
        break;
      case '\b':
        gathered_ += "\\b";
        break;
      case '\t':
        gathered_ += "\\t";
        break;
      case '\n':
        gathered_ += "\\n";
        break;
      case '\f':
        gathered_ += "\\f";
        break;
      case '\r':
        gathered_ += "\\r";
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char code[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        gathered_.append(code, sizeof code);
      }
    }
  }
  plain(text.substr(run));
}

void PieceWriter::open(char bracket) {
  next_place();
  sink_(std::string_view(&bracket, 1));
  counts_.push_back(0);
}

void PieceWriter::close(char bracket) {
  bool empty = counts_.back() == 0;
  counts_.pop_back();
  if (!empty) {
    sink_("\n");
    sink_(std::string(2 * counts_.size(), ' '));
  }
  sink_(std::string_view(&bracket, 1));
}

}  // namespace platform::json
