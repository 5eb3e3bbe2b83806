/*
 * Turns one pattern line into a matcher for names. compile strips comments and trailing blanks and
 * handles '!' and a bare "*" itself; every other body is parsed by Compiler into a tree of Nodes.
 * The supported forms are literals, '?', '*', classes and a single level of {a,b} groups. emit
 * flattens that tree into a list of Ops: Literal, AnyChar, Class, Split, Jump and a final Match.
 * matches runs those Ops as a set of simultaneous positions over the decoded name. escape_name
 * goes the other way and builds a pattern whose compiled form matches exactly one given name.
 */
#include "open/orv-tools/src/name_matcher.hpp"

#include "platform/core/text.hpp"

namespace orv_tools {

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// Bytes that are not part of valid UTF-8 become values above the Unicode range, so that only
// wildcards and nothing written in a (valid UTF-8) pattern can match them.
constexpr char32_t kInvalidByteBase = 0x110000;

// Needs i < s.size(). An undecodable byte consumes a single byte: 0xFF yields 0x1100FF and i
// advances by 1.
char32_t decode_next(std::string_view s, std::size_t& i) {
  if (auto c = platform::decode_utf8_at(s, i)) {
    i += c->length;
    return c->code_point;
  }
  return kInvalidByteBase + static_cast<unsigned char>(s[i++]);
}

// The characters of `s`; with `starts`, where each begins in `s` (and, last, its length).
std::vector<char32_t> decode(std::string_view s, std::vector<std::size_t>* starts = nullptr) {
  std::vector<char32_t> out;
  // No string decodes to more characters than it has bytes.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (starts) starts->push_back(i);
    out.push_back(decode_next(s, i));
  }
  if (starts) starts->push_back(s.size());
  return out;
}

// Trailing white space is dropped unless a backslash keeps the final blank.
std::string_view trim_pattern(std::string_view p) {
  if (p.ends_with("\\ ")) return p;
  std::size_t end = p.find_last_not_of(kWhiteSpace);
  return end == std::string_view::npos ? std::string_view{} : p.substr(0, end + 1);
}

// Only the field of its own kind is read: ch for Literal, negated and class_index for Class,
// alternatives for Group.
struct Node {
  enum class Kind { Literal, AnyChar, Star, Class, Group } kind;
  char32_t ch = 0;
  bool negated = false;
  std::size_t class_index = 0;
  std::vector<std::vector<Node>> alternatives;
  // The character of the pattern that a literal, or a class of one character, matches.
  std::optional<std::size_t> at;

  static Node of(Kind kind, char32_t ch = 0) {
    Node n;
    n.kind = kind;
    n.ch = ch;
    return n;
  }
};

using Op = NameMatcher::Op;

class Compiler {
 public:
  // decode fills starts_ while cps_ is built, which works only because starts_ is declared before
  // cps_.
  explicit Compiler(std::string_view body) : body_(body), cps_(decode(body, &starts_)) {}

  // The one name that `seq` matches when it holds no wildcard: its characters as written.
  std::optional<std::string> literal(const std::vector<Node>& seq) const {
    std::string out;
    for (const Node& n : seq) {
      // Wildcards, groups, negated classes and classes of several characters carry no position. So
      // "a[b]c" yields "abc", while "a?c" yields nothing; an escaped "\*" contributes only the
      // "*".
      if (!n.at) return std::nullopt;
      out += body_.substr(starts_[*n.at], starts_[*n.at + 1] - starts_[*n.at]);
    }
    return out;
  }

  // The parsed pattern, or the fault's text.
  std::expected<std::vector<Node>, std::string> parse() {
    std::vector<Node> top;
    std::vector<std::vector<Node>> alts;
    bool in_group = false;
    // While a group is open, nodes go into its latest alternative; otherwise they go into the
    // top-level sequence.
    auto cur = [&]() -> std::vector<Node>& { return in_group ? alts.back() : top; };
    for (std::size_t i = 0; i < cps_.size();) {
      char32_t c = cps_[i];
      if (c == U'\\') {
        if (i + 1 >= cps_.size()) return std::unexpected("dangling '\\'");
        cur().push_back(Node::of(Node::Kind::Literal, cps_[i + 1]));
        cur().back().at = i + 1;
        i += 2;
      } else if (c == U'?') {
        cur().push_back(Node::of(Node::Kind::AnyChar));
        ++i;
      } else if (c == U'*') {
        // A run of stars collapses into one, so "**" behaves like "*" and, as '?' does, never
        // crosses a '/'.
        if (cur().empty() || cur().back().kind != Node::Kind::Star)
          cur().push_back(Node::of(Node::Kind::Star));
        ++i;
      } else if (c == U'[') {
        auto node = parse_class(i);
        if (!node) return std::unexpected(node.error());
        cur().push_back(std::move(*node));
      } else if (c == U'{') {
        if (in_group) return std::unexpected("nested alternate groups are not allowed");
        in_group = true;
        // A group starts with one empty alternative and each ',' adds another, so "{a,}" also
        // matches an empty piece.
        alts.assign(1, {});
        ++i;
      } else if (c == U'}') {
        if (!in_group)
          return std::unexpected(
              "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)");
        Node g = Node::of(Node::Kind::Group);
        g.alternatives = std::move(alts);
        alts.clear();
        in_group = false;
        // The group always lands at the top level, because nesting has already been refused.
        top.push_back(std::move(g));
        ++i;
      } else if (c == U',' && in_group) {
        alts.emplace_back();
        ++i;
      } else {
        cur().push_back(Node::of(Node::Kind::Literal, c));
        cur().back().at = i;
        ++i;
      }
    }
    if (in_group)
      return std::unexpected(
          "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)");
    return top;
  }

  void emit(const std::vector<Node>& seq) {
    for (const Node& n : seq) {
      switch (n.kind) {
        case Node::Kind::Literal:
          ops_.push_back({Op::Kind::Literal, false, n.ch});
          break;
        case Node::Kind::AnyChar:
          ops_.push_back({Op::Kind::AnyChar});
          break;
        case Node::Kind::Class:
          ops_.push_back({Op::Kind::Class, n.negated, 0, n.class_index});
          break;
        // For a star at index 5 this emits 5 Split(6,8), 6 AnyChar, 7 Jump(5). The next op is at
        // 8, so the star can loop or skip.
        case Node::Kind::Star: {
          std::size_t split = ops_.size();
          ops_.push_back({Op::Kind::Split, false, 0, 0, split + 1, 0});
          ops_.push_back({Op::Kind::AnyChar});
          ops_.push_back({Op::Kind::Jump, false, 0, 0, split});
          ops_[split].b = ops_.size();
          break;
        }
        case Node::Kind::Group:
          emit_group(n.alternatives);
          break;
      }
    }
  }

  std::vector<Op> take_ops() { return std::move(ops_); }
  std::vector<NameMatcher::Ranges> take_classes() { return std::move(classes_); }

 private:
  // Every alternative except the last is preceded by a Split: its a enters the alternative and its
  // b goes to the next one. For {a,b} at index 0: 0 Split(1,3), 1 a, 2 Jump(5), 3 b, 4 Jump(5).
  void emit_group(const std::vector<std::vector<Node>>& alts) {
    std::vector<std::size_t> jumps;
    for (std::size_t k = 0; k < alts.size(); ++k) {
      std::size_t split = 0;
      bool last = k + 1 == alts.size();
      if (!last) {
        split = ops_.size();
        ops_.push_back({Op::Kind::Split, false, 0, 0, split + 1, 0});
      }
      emit(alts[k]);
      jumps.push_back(ops_.size());
      ops_.push_back({Op::Kind::Jump});
      if (!last) ops_[split].b = ops_.size();
    }
    // The exits are patched only now, because the group's end is unknown until every alternative
    // is emitted.
    for (std::size_t j : jumps) ops_[j].a = ops_.size();
  }

  // `i` is at the "["; on success it ends after the "]".
  std::expected<Node, std::string> parse_class(std::size_t& i) {
    std::size_t k = i + 1;
    Node n = Node::of(Node::Kind::Class);
    if (k < cps_.size() && (cps_[k] == U'!' || cps_[k] == U'^')) {
      n.negated = true;
      ++k;
    }
    NameMatcher::Ranges ranges;
    std::size_t single = k;
    // A ']' straight after "[" or "[!" is a member, not the end, so "[]]" matches ']'.
    for (bool first = true;; first = false) {
      if (k >= cps_.size()) return std::unexpected("unclosed character class; missing ']'");
      char32_t c = cps_[k];
      if (c == U']' && !first) break;
      // "a-z" is a range, but a '-' followed by ']' is a member, so "[a-]" holds 'a' and '-'.
      // "[z-a]" is refused.
      if (k + 2 < cps_.size() && cps_[k + 1] == U'-' && cps_[k + 2] != U']') {
        if (c > cps_[k + 2]) return std::unexpected("invalid character range");
        ranges.emplace_back(c, cps_[k + 2]);
        k += 3;
      } else {
        ranges.emplace_back(c, c);
        ++k;
      }
    }
    i = k + 1;
    // Only a plain one-character class such as "[*]" or "[\t]" counts as a literal character for
    // literal().
    if (!n.negated && ranges.size() == 1 && ranges[0].first == ranges[0].second) n.at = single;
    n.class_index = classes_.size();
    classes_.push_back(std::move(ranges));
    return n;
  }

  std::string_view body_;
  std::vector<std::size_t> starts_;
  std::vector<char32_t> cps_;
  std::vector<Op> ops_;
  std::vector<NameMatcher::Ranges> classes_;
};

// The characters that escape_name must quote with a backslash.
bool is_pattern_char(char c) {
  return std::string_view("\\*?[]{},").find(c) != std::string_view::npos;
}

}  // namespace

constexpr platform::VariantRow kGlobRow{"Glob", "error parsing glob '{}': {}",
                                        "pattern description"};

GlobError::GlobError(std::string pattern, std::string description)
    : VariantError(kGlobRow, {std::move(pattern), std::move(description)}) {}

std::expected<NameMatcher, GlobError> NameMatcher::compile(std::string_view raw) {
  NameMatcher m;
  // The '#' check runs on the untrimmed line, so the whole line is a comment.
  if (raw.starts_with('#')) return m;
  std::string_view p = trim_pattern(raw);
  if (p.empty()) return m;
  std::string_view body = p;
  bool negated = body.starts_with('!');
  if (negated)
    body.remove_prefix(1);
  else if (body.starts_with("\\!") || body.starts_with("\\#"))
    body.remove_prefix(1);
  // Unlike a '*' inside a program, this mode also matches names that contain '/', and the empty
  // name.
  if (!negated && body == "*") {
    m.mode_ = Mode::Everything;
    return m;
  }
  Compiler c(body);
  auto nodes = c.parse();
  if (!nodes) {
    std::string expanded = "**/" + std::string(body);
    return std::unexpected(GlobError(
        std::string(p), platform::fmt("error parsing glob '{}': {}", {expanded, nodes.error()})));
  }
  // A negation has no earlier rule to take back, so it matches nothing.
  if (negated) return m;
  // Holds the single name this pattern matches when it has no wildcard, otherwise nothing.
  m.literal_ = c.literal(*nodes);
  c.emit(*nodes);
  m.ops_ = c.take_ops();
  // Because matches only stops at a Match, a match means the whole name was consumed.
  m.ops_.push_back({Op::Kind::Match});
  m.classes_ = c.take_classes();
  m.mode_ = Mode::Program;
  return m;
}

bool NameMatcher::matches(std::string_view name) const {
  if (mode_ != Mode::Program) return mode_ == Mode::Everything;
  std::vector<std::size_t> current, next, stack;
  // Each character raises step, and seen stamps ops with the step at which they were added. A
  // repeated op is therefore skipped within one step, and star loops end, without the stamps ever
  // being cleared.
  std::vector<std::size_t> seen(ops_.size(), SIZE_MAX);
  std::size_t step = 0;
  auto add = [&](std::vector<std::size_t>& set, std::size_t pc) {
    stack.push_back(pc);
    while (!stack.empty()) {
      std::size_t at = stack.back();
      stack.pop_back();
      if (seen[at] == step) continue;
      seen[at] = step;
      const Op& op = ops_[at];
      if (op.kind == Op::Kind::Jump) {
        stack.push_back(op.a);
      } else if (op.kind == Op::Kind::Split) {
        stack.push_back(op.b);
        // The order in which a and b are pushed changes only the order of the set, not the result.
        stack.push_back(op.a);
      } else {
        set.push_back(at);
      }
    }
  };
  add(current, 0);
  // The loop stops early once no position is left alive, because then the name can no longer
  // match.
  for (std::size_t i = 0; i < name.size() && !current.empty();) {
    char32_t c = decode_next(name, i);
    ++step;
    next.clear();
    for (std::size_t pc : current) {
      const Op& op = ops_[pc];
      bool ok = false;
      switch (op.kind) {
        case Op::Kind::Literal:
          ok = op.ch == c;
          break;
        case Op::Kind::AnyChar:
          // An undecodable byte is not '/', so '?' and '*' match it.
          ok = c != U'/';
          break;
        case Op::Kind::Class: {
          bool in = false;
          for (auto [lo, hi] : classes_[op.class_index]) in = in || (c >= lo && c <= hi);
          // Membership is flipped for a negated class: "[!a]" accepts every character except 'a',
          // including '/'.
          ok = in != op.negated;
          break;
        }
        case Op::Kind::Split:
        case Op::Kind::Jump:
        case Op::Kind::Match:
          break;
      }
      if (ok) add(next, pc + 1);
    }
    std::swap(current, next);
  }
  for (std::size_t pc : current)
    if (ops_[pc].kind == Op::Kind::Match) return true;
  return false;
}

std::string escape_name(std::string_view name) {
  std::string out;
  if (name.starts_with('#') || name.starts_with('!')) out += '\\';
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool last = i + 1 == name.size();
    if (last && c != ' ' && kWhiteSpace.find(c) != std::string_view::npos) {
      // Only "\ " survives the trimming of trailing blanks; other white space needs a class.
      out += '[';
      out += c;
      out += ']';
      continue;
    }
    if (is_pattern_char(c) || (last && c == ' ')) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace orv_tools
