/*
 * Finds the values that a configuration document ignores and blanks them in place. Scanner walks
 * the text once by positions. Through the callbacks that members() calls, it records the [start,
 * end) range of each ignored value in blanks_. top_level() and factory_top_level() return those
 * ranges, or nothing when the text does not scan. blank() overwrites the ranges only after the
 * scan has ended, because the scanner views the same string it would change.
 */
#include "open/utils/config-migration/src/ignored_keys.hpp"

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/parse.hpp"

namespace config_migration {

namespace {

using Range = std::pair<std::size_t, std::size_t>;

// A lenient scanner over one JSON text: it finds where values end without building them and
// without limits of depth or number range. Every step returns the position after what it
// scanned, or nothing when the text does not scan.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // The factory configuration: top-level keys other than "version" and "env"; its array form
  // has nothing to ignore.
  std::optional<std::vector<Range>> factory_top_level() {
    // Anything but an object, including empty or all-blank text, yields no ranges.
    std::size_t i = skip_ws(0);
    if (i >= text_.size() || text_[i] != '{') return blanks_;
    // The key test short-circuits, so blank() records only the values of other keys; it returns
    // true so that the scan goes on.
    auto end = members(i, [this](std::string_view key, std::size_t from, std::size_t to) {
      return key == "version" || key == "env" || blank(from, to);
    });
    if (!end) return std::nullopt;
    return std::move(blanks_);
  }

  // The stock configuration.
  std::optional<std::vector<Range>> top_level() {
    std::size_t i = skip_ws(0);
    // Empty or all-blank text leaves nothing to blank, and the reader reports it.
    if (i >= text_.size()) return blanks_;
    std::optional<std::size_t> end;
    if (text_[i] == '{') {
      end = members(i, [this](std::string_view key, std::size_t from, std::size_t to) {
        return key == "pools" ? pools(from, to) : blank(from, to);
      });
    } else if (text_[i] == '[') {
      // The array form: its first element is the pools list.
      std::size_t first = skip_ws(i + 1);
      // For an empty array "to" equals "first", and pools() gets an empty range; the elements
      // after the first are not scanned.
      auto to = first < text_.size() && text_[first] != ']' ? skip_value(first) : first;
      if (to && pools(first, *to)) end = *to;
    } else {
      // A scalar at the top level has no members to ignore.
      end = i;
    }
    if (!end) return std::nullopt;
    return std::move(blanks_);
  }

 private:
  static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  std::size_t skip_ws(std::size_t i) const {
    while (i < text_.size() && is_ws(text_[i])) ++i;
    return i;
  }

  std::optional<std::size_t> skip_string(std::size_t i) const {
    // Starts on the opening quote. A backslash skips the character after it, so an escaped quote
    // does not end the string. Returns the position after the closing quote, or nothing if the
    // text ends first.
    for (++i; i < text_.size(); ++i) {
      if (text_[i] == '\\') {
        ++i;
      } else if (text_[i] == '"') {
        return i + 1;
      }
    }
    return std::nullopt;
  }

  std::optional<std::size_t> skip_value(std::size_t i) const {
    if (i >= text_.size()) return std::nullopt;
    if (text_[i] == '"') return skip_string(i);
    if (text_[i] != '{' && text_[i] != '[') {
      // A bare scalar runs to the first blank or delimiter: for "123, " starting at the '1', the
      // result is the position of the ','. An empty run, as at a stray ',', does not scan.
      std::size_t start = i;
      while (i < text_.size() && !is_ws(text_[i]) && text_[i] != ',' && text_[i] != '}' &&
             text_[i] != ']') {
        ++i;
      }
      return i > start ? std::optional(i) : std::nullopt;
    }
    // Both kinds of bracket share one depth count without being matched by kind, and strings are
    // skipped whole so that brackets inside them do not count.
    std::size_t depth = 0;
    while (i < text_.size()) {
      char c = text_[i];
      if (c == '"') {
        auto end = skip_string(i);
        if (!end) return std::nullopt;
        i = *end;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return std::nullopt;
  }

  // The decoded text of a key; escapes are left to the reader.
  std::optional<std::string> key_text(std::size_t from, std::size_t to) const {
    std::string_view raw = text_.substr(from, to - from);
    // Without escapes the key is the raw text between the quotes. Otherwise the platform parser
    // decodes it, and a key it rejects fails the scan.
    if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
    auto decoded = platform::json::parse(raw);
    if (!decoded || !decoded->is_string()) return std::nullopt;
    return decoded->as_string();
  }

  // Calls on_member(key, value start, value end) for each member of the object at `i`.
  template <class OnMember>
  std::optional<std::size_t> members(std::size_t i, OnMember on_member) {
    i = skip_ws(i + 1);
    // An empty object ends at once.
    if (i < text_.size() && text_[i] == '}') return i + 1;
    for (;;) {
      // A key must follow every comma, so a trailing comma before '}' fails here.
      if (i >= text_.size() || text_[i] != '"') return std::nullopt;
      auto key_end = skip_string(i);
      if (!key_end) return std::nullopt;
      auto key = key_text(i, *key_end);
      i = skip_ws(*key_end);
      if (!key || i >= text_.size() || text_[i] != ':') return std::nullopt;
      std::size_t from = skip_ws(i + 1);
      auto to = skip_value(from);
      // A false from on_member stops the scan as a failure.
      if (!to || !on_member(*key, from, *to)) return std::nullopt;
      i = skip_ws(*to);
      if (i < text_.size() && text_[i] == ',') {
        i = skip_ws(i + 1);
        continue;
      }
      if (i < text_.size() && text_[i] == '}') return i + 1;
      return std::nullopt;
    }
  }

  bool blank(std::size_t from, std::size_t to) {
    blanks_.emplace_back(from, to);
    return true;
  }

  bool pools(std::size_t from, std::size_t to) {
    // A pools value that is not an array keeps its content and is not looked into.
    if (from >= to || text_[from] != '[') return true;
    std::size_t i = skip_ws(from + 1);
    // Elements are bounded by the array's own end "to", and a missing comma between elements is
    // tolerated.
    while (i < to && text_[i] != ']') {
      std::optional<std::size_t> end;
      if (text_[i] == '{') {
        end = members(i, [this](std::string_view key, std::size_t a, std::size_t b) {
          return key == "url" || key == "user" || key == "pass" || blank(a, b);
        });
      } else {
        end = skip_value(i);
      }
      if (!end) return false;
      i = skip_ws(*end);
      if (i < to && text_[i] == ',') i = skip_ws(i + 1);
    }
    return true;
  }

  std::string_view text_;
  std::vector<Range> blanks_;
};

// Every character but a line break becomes a space and the first becomes '0', so a value turns
// into the number 0 of the same length: a quoted "abc" becomes 0 followed by four spaces. When the
// scan returned nothing, the text stays as it is.
void blank(std::string& text, const std::optional<std::vector<Range>>& blanks) {
  if (!blanks) return;
  for (auto [from, to] : *blanks) {
    for (std::size_t i = from; i < to; ++i)
      if (text[i] != '\n') text[i] = ' ';
    text[from] = '0';
  }
}

}  // namespace

void blank_ignored_values(std::string& text) { blank(text, Scanner(text).top_level()); }

void blank_ignored_factory_values(std::string& text) {
  blank(text, Scanner(text).factory_top_level());
}

}  // namespace config_migration
