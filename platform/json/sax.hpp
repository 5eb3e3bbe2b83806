// The pieces shared by the two readers of the JSON layer (the document tree and the record
// stream): the byte source that nlohmann-json's parser pulls from, the line and column
// tracking, the builder of value trees and the translation of the library's parse errors.
// Private to platform/json: it includes the library's header, which is slow to compile.
#pragma once

#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/error.hpp"
#include "platform/json/value.hpp"

namespace platform::json::sax {

using json = nlohmann::json;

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

  // Where a number that was just read ends: the lexer reads one byte past a number to see
  // where it ends.
  Position number_end() const;
};

// Hands the parser the next piece of the document; false when there is none left.
class Refill {
 public:
  virtual ~Refill() = default;
  virtual bool next(std::string_view& piece) = 0;
};

// The bytes the parser pulls: a window on the current piece, refilled when it runs out.
struct Source {
  const char* p = nullptr;
  const char* end = nullptr;
  Tracker tracker;
  // The parser asked for a byte after the last one.
  bool hit_end = false;
  // The document began with a byte-order mark, which a strict reader refuses; the parser
  // is then shown the end.
  bool bom = false;
  Refill* refill = nullptr;  // none: the window is the whole document

  explicit Source(std::string_view text, Refill* more = nullptr)
      : p(text.data()), end(text.data() + text.size()), refill(more) {}

  bool available() {
    if (bom) {
      hit_end = true;
      return false;
    }
    while (p == end) {
      std::string_view piece;
      if (!refill || !refill->next(piece)) {
        hit_end = true;
        return false;
      }
      p = piece.data();
      end = piece.data() + piece.size();
    }
    return true;
  }

  void step() {
    if (tracker.consumed < 3) {
      static constexpr char kMark[] = "\xEF\xBB\xBF";
      matched = *p == kMark[tracker.consumed] && (tracker.consumed == 0 || matched);
      bom = matched && tracker.consumed == 2;
    }
    tracker.advance(*p);
    ++p;
  }

 private:
  bool matched = false;
};

// A byte iterator over a Source; the default-constructed one is the end.
class SourceIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  SourceIterator() = default;
  explicit SourceIterator(Source* s) : s_(s) {}
  reference operator*() const { return *s_->p; }
  SourceIterator& operator++() {
    s_->step();
    return *this;
  }
  SourceIterator operator++(int) {
    SourceIterator old = *this;
    ++*this;
    return old;
  }
  // Only ever compared with the end; may wait for the next piece.
  friend bool operator==(const SourceIterator& a, const SourceIterator& b) {
    Source* s = a.s_ ? a.s_ : b.s_;
    if (!s || (a.s_ && b.s_)) return true;
    return !s->available();
  }

 private:
  Source* s_ = nullptr;
};

// Runs the library's strict parser over `source` with `handler`; false when it stopped.
template <class Handler>
bool run(Source& source, Handler& handler) {
  return json::sax_parse(SourceIterator(&source), SourceIterator(), &handler,
                         json::input_format_t::json, /*strict=*/true,
                         /*ignore_comments=*/false);
}

// The reader's error for a parse error of the library. `done`: the document's value was
// complete (so the error is about what follows it); `innermost`: the kind of the innermost
// open container, none at the top level.
enum class Container { Object, Array };
JsonError syntax_error(const Source& source, const nlohmann::detail::exception& ex, bool done,
                       std::optional<Container> innermost);

JsonError recursion_limit(const Tracker& tracker);

// Builds one value from parser events, nested at most kMaxDepth levels counting the
// `outer_depth` containers around it.
class TreeBuilder {
 public:
  TreeBuilder(const Tracker& t, std::size_t outer_depth) : tracker_(t), outer_(outer_depth) {}

  void scalar(Value v);
  void number(Value v);
  // False when the container would nest too deep.
  bool open(Value container);
  void close();
  void key(std::string k);

  bool complete() const { return placed_ && stack_.empty(); }
  bool is_open() const { return !stack_.empty(); }
  Container innermost() const {
    return stack_.back()->is_object() ? Container::Object : Container::Array;
  }
  Value take();

 private:
  Value* place(Value v);

  const Tracker& tracker_;
  std::size_t outer_;
  Value root_;
  bool placed_ = false;
  std::vector<Value*> stack_;
  std::string key_;
  Position key_pos_;
};

}  // namespace platform::json::sax
