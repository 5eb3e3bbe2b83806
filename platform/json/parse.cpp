// The reader runs nlohmann-json's lexer and parser with a handler of our own, so that the
// tree keeps repeated keys, integer kinds and the positions that error messages need.
#include "platform/json/parse.hpp"

#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/core/text.hpp"

namespace platform::json {
namespace {

// Line and column of the reader, advanced as the parser pulls bytes.
struct Tracker {
  Position now{1, 0};
  Position before_last{1, 0};
  char last = 0;
  std::size_t consumed = 0;

  void advance(char c) {
    before_last = now;
    last = c;
    ++consumed;
    if (c == '\n') {
      ++now.line;
      now.column = 0;
    } else {
      ++now.column;
    }
  }
};

// A byte iterator that reports every byte it steps over to the tracker.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* p, Tracker* t) : p_(p), t_(t) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    t_->advance(*p_);
    ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) {
    return a.p_ == b.p_;
  }

 private:
  const char* p_ = nullptr;
  Tracker* t_ = nullptr;
};

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Text of a parse error without the library's prefixes and without the bytes it last read.
std::string syntax_text(const nlohmann::detail::exception& ex) {
  if (ex.id == 406) return "number out of range";
  std::string s = ex.what();
  if (s.starts_with("[")) {
    if (auto p = s.find("] "); p != std::string::npos) s = s.substr(p + 2);
  }
  if (s.starts_with("parse error")) {
    if (auto p = s.find(": "); p != std::string::npos) s = s.substr(p + 2);
  }
  if (auto p = s.find("; last read: '"); p != std::string::npos) {
    auto rest = s.find("'; expected ", p + 14);
    s = rest == std::string::npos ? s.substr(0, p) : s.substr(0, p) + s.substr(rest + 1);
  }
  return lossy_utf8(s);
}

class TreeBuilder {
 public:
  using json = nlohmann::json;

  explicit TreeBuilder(const Tracker& t, std::size_t input_size)
      : tracker_(t), input_size_(input_size) {}

  bool null() { return scalar(Value()); }
  bool boolean(bool b) { return scalar(Value(b)); }
  bool number_integer(json::number_integer_t i) { return number(Value(i)); }
  bool number_unsigned(json::number_unsigned_t u) { return number(Value(u)); }
  bool number_float(json::number_float_t d, const json::string_t&) { return number(Value(d)); }
  bool string(json::string_t& s) { return scalar(Value(std::move(s))); }
  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Value(Object{})); }
  bool start_array(std::size_t) { return open(Value(Array{})); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    key_ = std::move(k);
    key_pos_ = tracker_.now;
    return true;
  }

  // `position` counts the bytes the lexer asked for; one past the input means it hit the end.
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    if (done_) {
      error_ = JsonError(JsonError::Kind::TrailingCharacters, "trailing characters", tracker_.now);
    } else if (position > input_size_ && ex.id == 101) {
      std::string where = "a value";
      if (std::string_view(ex.what()).find("missing closing quote") != std::string_view::npos)
        where = "a string";
      else if (!stack_.empty())
        where = stack_.back()->is_object() ? "an object" : "a list";
      error_ = JsonError(JsonError::Kind::Eof, "EOF while parsing " + where, tracker_.now);
    } else {
      error_ = JsonError(JsonError::Kind::Syntax, syntax_text(ex), tracker_.now);
    }
    return false;
  }

  std::optional<JsonError>& error() { return error_; }
  Value& root() { return root_; }

 private:
  bool number(Value v) {
    // The lexer reads one byte past a number to see where it ends.
    Position at = tracker_.now;
    if (tracker_.consumed > 0 && !is_number_byte(tracker_.last)) at = tracker_.before_last;
    v.set_position(at);
    return place(std::move(v)) != nullptr;
  }

  bool scalar(Value v) {
    v.set_position(tracker_.now);
    return place(std::move(v)) != nullptr;
  }

  bool open(Value container) {
    if (stack_.size() >= kMaxDepth) {
      error_ = JsonError(JsonError::Kind::RecursionLimit, "recursion limit exceeded",
                         tracker_.now);
      return false;
    }
    Value* slot = place(std::move(container));
    // Children are appended only to the innermost open container, so this pointer stays
    // valid until the container closes.
    stack_.push_back(slot);
    return true;
  }

  bool close() {
    stack_.back()->set_position(tracker_.now);
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      if (!root_.is_array() && !root_.is_object()) done_ = true;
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

  const Tracker& tracker_;
  std::size_t input_size_;
  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
  Position key_pos_;
  bool done_ = false;
  std::optional<JsonError> error_;
};

}  // namespace

std::expected<Value, JsonError> parse(std::string_view text) {
  // The library skips a byte-order mark; a strict reader does not.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(JsonError(JsonError::Kind::Syntax, "expected value", {1, 1}));
  Tracker tracker;
  TreeBuilder builder(tracker, text.size());
  TrackingIterator first(text.data(), &tracker);
  TrackingIterator last(text.data() + text.size(), &tracker);
  bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  if (!ok || builder.error()) {
    if (builder.error()) return std::unexpected(std::move(*builder.error()));
    return std::unexpected(
        JsonError(JsonError::Kind::Syntax, "syntax error", tracker.now));
  }
  return std::move(builder.root());
}

}  // namespace platform::json
