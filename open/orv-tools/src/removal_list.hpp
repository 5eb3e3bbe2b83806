// The removal list of `copy`: a text file of paths relative to the destination whose last
// component is a gitignore-style pattern matched against the names of one directory's direct
// children. This file reads and checks the list, compiles the patterns, and writes recorded
// names back in a form that matches only themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.hpp"

namespace orv_tools {

// A pattern the matcher cannot compile. Message "error parsing glob '{pattern}': {description}";
// the description itself reads "error parsing glob '**/{pattern}': {fault}".
class GlobError final : public platform::Error {
 public:
  GlobError(std::string pattern, std::string description)
      : pattern_(std::move(pattern)), description_(std::move(description)) {}
  std::string message() const override;
  std::string debug() const override;
  const std::string& pattern() const { return pattern_; }
  const std::string& description() const { return description_; }

 private:
  std::string pattern_;
  std::string description_;
};

// One compiled pattern; matches a single name (bytes, case-sensitive).
class NameMatcher {
 public:
  static std::expected<NameMatcher, GlobError> compile(std::string_view pattern);
  bool matches(std::string_view name) const;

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
};

// One accepted line of the list: the directory part (literal, relative to the destination,
// possibly empty) and the compiled pattern of its last component.
struct RemovalRule {
  std::size_t line_number = 0;
  std::filesystem::path dir;
  std::string pattern;
  NameMatcher matcher;
};

// The line split into its directory part and last component; empty lines give nullopt, a line
// that is absolute, has a ".." component or names nothing gives an error naming the line.
struct RemovalLine {
  std::filesystem::path dir;
  std::string pattern;
};

std::expected<std::optional<RemovalLine>, platform::ErrorPtr> parse_removal_line(
    std::string_view line, std::size_t line_number);

// The lines of the list file: "\n" ends a line, one "\r" before it is dropped, the last line
// may lack the "\n". A line that is not valid UTF-8 is an error.
std::expected<std::vector<std::string>, platform::ErrorPtr> read_removal_lines(
    const std::filesystem::path& file);

// Why a recorded path cannot be written as one line of the list, or nullopt when it can.
std::optional<std::string> removal_line_refusal(const std::filesystem::path& rel);

// The line that removes exactly the entry at `rel` (relative to the destination): the directory
// part as it is, the last name with every pattern character escaped.
std::string removal_line_for(const std::filesystem::path& rel);

}  // namespace orv_tools
