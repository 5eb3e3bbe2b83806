// The removal list of `copy`: a text file of paths relative to the destination whose last
// component is a gitignore-style pattern (see name_matcher.hpp) matched against the names of one
// directory's direct children. This file reads and checks the list and writes recorded names
// back in a form that matches only themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "open/orv-tools/src/name_matcher.hpp"
#include "platform/core/error.hpp"

namespace orv_tools {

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
// may lack the "\n". A line that is not valid UTF-8 is an error. With `whole_lines_only` a last
// line without its "\n" is left out: in a list this program writes, every line ends in one, so
// such a line is a write cut short (a full disk, a power cut) and may name a mere prefix of the
// entry it was to name.
std::expected<std::vector<std::string>, platform::ErrorPtr> read_removal_lines(
    const std::filesystem::path& file, bool whole_lines_only = false);

// Why a recorded path cannot be written as one line of the list, or nullopt when it can.
std::optional<std::string> removal_line_refusal(const std::filesystem::path& rel);

// The line that removes exactly the entry at `rel` (relative to the destination): the directory
// part as it is, the last name with every pattern character escaped.
std::string removal_line_for(const std::filesystem::path& rel);

}  // namespace orv_tools
