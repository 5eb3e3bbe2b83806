/*
 * Turns filter text into a FilterSpec and decides, for each record, whether it passes.
 * parse_filter_spec splits off an optional "/regex" and gives the directive half to
 * parse_directives, which appends directives and warnings to the same spec. parse_level_directives
 * uses that parser but does not accept bare targets. Filter copies the directives through add, so
 * a later directive for the same target overwrites the earlier one in its old position. The
 * compiled regex is shared by pointer, enabled picks one directive for each target, and max_level
 * scans all of them.
 */
#include "platform/log/filter.hpp"

#include <algorithm>

namespace platform::log {

namespace {

// Empty parts are kept: "a,,b" gives three parts with an empty middle, and an empty text gives one
// empty part, so callers always receive at least one element. The last part runs to the end
// because substr with npos takes the rest.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto pos = text.find(sep, start);
    parts.push_back(text.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) return parts;
    start = pos + 1;
  }
}

std::string quoted_spec(std::string_view part) {
  return "invalid logging spec '" + std::string(part) + "'";
}

// `bare_targets`: whether a part without '=' that is no level names a target prefix.
void parse_directives(std::string_view text, FilterSpec& spec, bool bare_targets) {
  for (std::string_view part : split(text, ',')) {
    // Skipping empty parts means an empty text or doubled commas add neither a directive nor a
    // warning.
    if (part.empty()) continue;
    auto pieces = split(part, '=');
    // A part without '=' is tried as a level first, so a target spelled like a level name can
    // never be a bare target.
    if (pieces.size() == 1) {
      if (auto level = parse_level(part)) {
        spec.directives.push_back({std::nullopt, *level});
      } else if (bare_targets) {
        // A bare target gets Trace, the most verbose level, so every level of the targets it
        // prefixes passes.
        spec.directives.push_back({std::string(part), Level::Trace});
      } else {
        spec.warnings.push_back(quoted_spec(part));
      }
      continue;
    }
    if (pieces.size() > 2) {
      spec.warnings.push_back(quoted_spec(part));
      continue;
    }
    auto level = parse_level(pieces[1]);
    if (!level) {
      // The warning quotes only the level text: "a=loud" warns about 'loud', not the whole part.
      spec.warnings.push_back(quoted_spec(pieces[1]));
      continue;
    }
    std::optional<std::string> target;
    // "=warn", with an empty target, becomes the bare-level directive rather than a prefix of
    // nothing.
    if (!pieces[0].empty()) target = std::string(pieces[0]);
    spec.directives.push_back({std::move(target), *level});
  }
}

}  // namespace

FilterSpec parse_filter_spec(std::string_view text) {
  FilterSpec spec;
  auto halves = split(text, '/');
  // Two or more '/' reject the whole text, directives included: "info/a/b" yields no directive at
  // all.
  if (halves.size() > 2) {
    spec.warnings.push_back(quoted_spec(text) + " (too many '/'s)");
    return spec;
  }
  parse_directives(halves[0], spec, true);
  if (halves.size() == 2) {
    // A regex that fails to compile only warns; the directives already parsed stay, so "info/("
    // keeps its info directive.
    auto compiled = TextRegex::compile(std::string(halves[1]));
    if (compiled) {
      spec.regex = std::move(*compiled);
      spec.regex_text = std::string(halves[1]);
    } else {
      spec.warnings.push_back("invalid regex filter - " + compiled.error());
    }
  }
  return spec;
}

FilterSpec parse_level_directives(std::string_view text) {
  FilterSpec spec;
  parse_directives(text, spec, false);
  return spec;
}

Filter::Filter(const FilterSpec& spec) : regex_(spec.regex) {
  for (const Directive& d : spec.directives) add(d);
}

void Filter::add(Directive d) {
  // Targets compare as optionals, so two bare-level directives count as the same target, and
  // set_default_level overwrites the existing one.
  auto same = std::find_if(directives_.begin(), directives_.end(),
                           [&](const Directive& x) { return x.target == d.target; });
  if (same != directives_.end()) {
    *same = std::move(d);
  } else {
    directives_.push_back(std::move(d));
  }
}

void Filter::set_default_level(Level level) { add({std::nullopt, level}); }

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  std::size_t best_length = 0;
  for (const Directive& d : directives_) {
    if (!d.target) {
      if (best == nullptr) best = &d;
      continue;
    }
    // The prefix test works on characters, not path segments, so target "a" also matches "ab". The
    // bare directive is used only until some prefix matches, and then the longest prefix wins.
    // With "warn,x=debug", a Debug record on "x::y" first takes warn, then switches to x and
    // passes.
    if (target.starts_with(*d.target) && (best == nullptr || !best->target ||
                                          d.target->size() > best_length)) {
      best = &d;
      best_length = d.target->size();
    }
  }
  // When no directive matches, as in a default-constructed filter, nothing passes.
  return best != nullptr && platform::log::passes(level, best->level);
}

bool Filter::matches_text(std::string_view message) const {
  // Without a regex, every message matches.
  if (!regex_) return true;
  return regex_->search(message);
}

Level Filter::max_level() const {
  Level max = Level::Off;
  for (const Directive& d : directives_) {
    // Levels are compared as numbers; because Off is 0, a filter whose only directives are off
    // reports Off.
    if (static_cast<int>(d.level) > static_cast<int>(max)) max = d.level;
  }
  return max;
}

}  // namespace platform::log
