// The `LOG_FILTER` directive language and the filter built from it.
//
// A filter text is a comma-separated list of directives, optionally followed by "/" and a
// regular expression:
//   info                       a bare level: applies to every target
//   orv_tools::copy            a target prefix: every level of the targets it prefixes
//   orv_tools::copy=warn       a target prefix with a level ("off" disables it)
//   info,orv_tools=debug/peer  ... and records whose text contains a match of "peer"
// A record passes when the directive with the longest prefix of its target allows its level
// (a bare level matches every target) and, with a regular expression, its message contains a
// match. Without any directive nothing passes; what an unset or empty variable means is the
// caller's rule.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/record.hpp"
#include "platform/log/text_regex.hpp"

namespace platform::log {

struct Directive {
  std::optional<std::string> target;  // none: the bare-level directive
  Level level = Level::Trace;
  bool operator==(const Directive&) const = default;
};

struct FilterSpec {
  std::vector<Directive> directives;  // in order given; a later one for a target replaces an earlier
  std::shared_ptr<const TextRegex> regex;
  std::string regex_text;
  // Malformed parts, each "invalid logging spec '{}'", "invalid logging spec '{}' (too many
  // '/'s)" or "invalid regex filter - {}"; shown to people as "warning: {}, ignoring it".
  std::vector<std::string> warnings;
};

FilterSpec parse_filter_spec(std::string_view spec);

// The plain directive list: each comma-separated part is a level or "target=level"; any other
// part (a bare target, a "/" with a regular expression) is no directive and only warns.
FilterSpec parse_level_directives(std::string_view spec);

class Filter {
 public:
  Filter() = default;
  explicit Filter(const FilterSpec& spec);

  // Replaces the bare-level directive (or adds one) with `level`.
  void set_default_level(Level level);

  // Level and target only; the regular expression is applied by `matches_text`.
  bool enabled(Level level, std::string_view target) const;
  bool matches_text(std::string_view message) const;
  bool passes(const Record& record) const {
    return enabled(record.level, record.target) && matches_text(record.message);
  }

  // The most verbose level any directive allows (Off when none does).
  Level max_level() const;

  const std::vector<Directive>& directives() const { return directives_; }

 private:
  void add(Directive d);

  std::vector<Directive> directives_;
  std::shared_ptr<const TextRegex> regex_;
};

}  // namespace platform::log
