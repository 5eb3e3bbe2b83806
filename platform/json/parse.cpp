// The reader runs nlohmann-json's lexer and parser with a handler of our own, so that the
// tree keeps repeated keys, integer kinds and the positions that error messages need.
#include "platform/json/parse.hpp"

#include "platform/core/text.hpp"
#include "platform/json/sax.hpp"

namespace platform::json {
namespace sax {
namespace {

// Bytes that may occur inside a JSON number; number_end uses them to tell whether the last byte
// read still belonged to the number.
bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Text of a parse error without the library's prefixes and without the bytes it last read.
std::string syntax_text(const nlohmann::detail::exception& ex) {
  if (ex.id == 406) return "number out of range";
  std::string s = ex.what();
  // A leading bracketed tag is cut off through the first "] ", then a leading "parse error ..."
  // through the first ": ".
  if (s.starts_with("[")) {
    if (auto p = s.find("] "); p != std::string::npos) s = s.substr(p + 2);
  }
  if (s.starts_with("parse error")) {
    if (auto p = s.find(": "); p != std::string::npos) s = s.substr(p + 2);
  }
  // The quoted bytes are cut out but the expectation is kept: "x; last read: 'ab'; expected y"
  // becomes "x; expected y". The search for the closing quote starts after the 14-byte marker.
  if (auto p = s.find("; last read: '"); p != std::string::npos) {
    auto rest = s.find("'; expected ", p + 14);
    s = rest == std::string::npos ? s.substr(0, p) : s.substr(0, p) + s.substr(rest + 1);
  }
  return lossy_utf8(s);
}

}  // namespace

// The lexer knows a number has ended only after reading the byte that follows it, so when that
// byte cannot belong to a number the position before it is used; in "[12]" reading "]" gives
// before_last.
Position Tracker::number_end() const {
  if (consumed > 0 && !is_number_byte(last)) return before_last;
  return now;
}

// Cases are tried in order. Once a complete value was built, any failure counts as trailing
// characters. An id-101 error at end of input becomes EOF, naming an unclosed string, else the
// innermost open container, else a value. Everything else is a plain syntax error. For "[1," the
// text is "EOF while parsing a list".
JsonError syntax_error(const Source& source, const nlohmann::detail::exception& ex, bool done,
                       std::optional<Container> innermost) {
  const Position now = source.tracker.now;
  if (done) return JsonError(JsonError::Kind::TrailingCharacters, "trailing characters", now);
  if (source.hit_end && ex.id == 101) {
    std::string where = "a value";
    if (std::string_view(ex.what()).find("missing closing quote") != std::string_view::npos)
      where = "a string";
    else if (innermost)
      where = *innermost == Container::Object ? "an object" : "a list";
    return JsonError(JsonError::Kind::Eof, "EOF while parsing " + where, now);
  }
  return JsonError(JsonError::Kind::Syntax, syntax_text(ex), now);
}

JsonError recursion_limit(const Tracker& tracker) {
  return JsonError(JsonError::Kind::RecursionLimit, "recursion limit exceeded", tracker.now);
}

void TreeBuilder::scalar(Value v) {
  v.set_position(tracker_.now);
  place(std::move(v));
}

void TreeBuilder::number(Value v) {
  v.set_position(tracker_.number_end());
  place(std::move(v));
}

// Depth is outer_ plus the open containers; with outer_ at 0 and kMaxDepth 128, the 129th nested
// container is refused.
bool TreeBuilder::open(Value container) {
  if (outer_ + stack_.size() >= kMaxDepth) return false;
  // Children are appended only to the innermost open container, so this pointer stays valid
  // until the container closes.
  stack_.push_back(place(std::move(container)));
  return true;
}

// The container takes the position reached at its closing bracket.
void TreeBuilder::close() {
  stack_.back()->set_position(tracker_.now);
  stack_.pop_back();
}

void TreeBuilder::key(std::string k) {
  key_ = std::move(k);
  key_pos_ = tracker_.now;
}

Value TreeBuilder::take() {
  placed_ = false;
  return std::move(root_);
}

// With nothing open, the value becomes the root. Otherwise it goes into the innermost container;
// an object member takes the pending key and its position, so repeated keys stay separate members,
// in order.
Value* TreeBuilder::place(Value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    placed_ = true;
    return &root_;
  }
  Value& parent = *stack_.back();
  if (parent.is_array()) {
    parent.as_array().push_back(std::move(v));
    return &parent.as_array().back();
  }
  parent.as_object().push_back(Member{std::move(key_), std::move(v), key_pos_});
  key_.clear();
  return &parent.as_object().back().value;
}

}  // namespace sax

namespace {

// The handler of a whole-document read: one tree of everything.
class DocumentHandler {
 public:
  using json = nlohmann::json;

  // Depth starts at 0, so the whole document counts against kMaxDepth.
  explicit DocumentHandler(const sax::Source& s) : source_(s), builder_(s.tracker, 0) {}

  bool null() { return scalar(Value()); }
  bool boolean(bool b) { return scalar(Value(b)); }
  bool number_integer(json::number_integer_t i) { return number(Value(i)); }
  bool number_unsigned(json::number_unsigned_t u) { return number(Value(u)); }
  bool number_float(json::number_float_t d, const json::string_t&) { return number(Value(d)); }
  bool string(json::string_t& s) { return scalar(Value(std::move(s))); }
  // Returning false from any event stops the parser.
  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Value(Object{})); }
  bool start_array(std::size_t) { return open(Value(Array{})); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    builder_.key(std::move(k));
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::optional<sax::Container> innermost;
    if (builder_.is_open()) innermost = builder_.innermost();
    // complete() decides whether the failure came after a finished root, which makes it a
    // trailing-characters error.
    error_ = sax::syntax_error(source_, ex, builder_.complete(), innermost);
    return false;
  }

  std::optional<JsonError>& error() { return error_; }
  Value take() { return builder_.take(); }

 private:
  bool scalar(Value v) {
    builder_.scalar(std::move(v));
    return true;
  }
  bool number(Value v) {
    builder_.number(std::move(v));
    return true;
  }
  bool open(Value container) {
    if (builder_.open(std::move(container))) return true;
    // The error is recorded here because the library only learns that parsing stopped.
    error_ = sax::recursion_limit(source_.tracker);
    return false;
  }
  bool close() {
    builder_.close();
    return true;
  }

  const sax::Source& source_;
  sax::TreeBuilder builder_;
  std::optional<JsonError> error_;
};

}  // namespace

std::expected<Value, JsonError> parse(std::string_view text) {
  // The library skips a byte-order mark; a strict reader does not.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(JsonError(JsonError::Kind::Syntax, "expected value", {1, 1}));
  sax::Source source(text);
  DocumentHandler handler(source);
  bool ok = sax::run(source, handler);
  // A handler error wins over the run's result; a failed run without one falls back to a generic
  // syntax error at the current position.
  if (handler.error()) return std::unexpected(std::move(*handler.error()));
  if (!ok)
    return std::unexpected(JsonError(JsonError::Kind::Syntax, "syntax error", source.tracker.now));
  return handler.take();
}

}  // namespace platform::json
