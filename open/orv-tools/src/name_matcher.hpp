// The name matcher of the removal list: one gitignore-style pattern, matched against a single
// name (bytes, case-sensitive), and its inverse, the pattern that matches exactly one name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.hpp"

namespace orv_tools {

// A pattern the matcher cannot compile. Message "error parsing glob '{pattern}': {description}";
// the description itself reads "error parsing glob '**/{pattern}': {fault}".
class GlobError final : public platform::VariantError {
 public:
  GlobError(std::string pattern, std::string description);
  const std::string& pattern() const { return field(0); }
  const std::string& description() const { return field(1); }
};

// One compiled pattern; matches a single name (bytes, case-sensitive).
class NameMatcher {
 public:
  static std::expected<NameMatcher, GlobError> compile(std::string_view pattern);
  bool matches(std::string_view name) const;
  // The one name the pattern matches when it has no wildcard (what `escape_name` writes), so
  // that it can be looked up by its text; nullopt for any other pattern.
  const std::optional<std::string>& literal() const { return literal_; }

  // One step of the compiled program (a small NFA); public only for the compiler.
  struct Op {
    enum class Kind : std::uint8_t { Literal, AnyChar, Class, Split, Jump, Match };
    Kind kind;
    bool negated = false;
    char32_t ch = 0;
    std::size_t class_index = 0;
    std::size_t a = 0, b = 0;  // Split targets, or the Jump target in `a`
  };
  using Ranges = std::vector<std::pair<char32_t, char32_t>>;

 private:
  enum class Mode : std::uint8_t { Nothing, Everything, Program };
  Mode mode_ = Mode::Nothing;
  std::vector<Op> ops_;
  std::vector<Ranges> classes_;
  std::optional<std::string> literal_;
};

// The pattern that matches exactly `name` and nothing else: every character with a meaning to
// the matcher escaped, and the trailing white space that compiling would trim kept.
std::string escape_name(std::string_view name);

}  // namespace orv_tools
