/*
 * Holds the values a parse recorded for the options of a program's global level and of one
 * subcommand, checks the command-line rules over them, and converts them on request into bytes,
 * paths, UTF-8 text or checked values. Values arrive through add, and check_globals and
 * check_rules then apply the rules. A failing check or conversion records a refusal instead of
 * throwing, and only the first refusal is kept. refusal() turns it into a status-2 Exit, showing
 * the program's usage for a global option and the command's usage otherwise.
 */
#include "platform/cli/extraction.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/core/text.hpp"

namespace platform::cli {

// Only the message is made lossless UTF-8 and has its control characters escaped; the usage text
// is inserted unchanged between a blank line and the pointer to --help.
Exit usage_error(std::string_view message, std::string_view usage) {
  Exit exit;
  exit.status = 2;
  exit.err = "error: " + escape_controls(lossy_utf8(message), false) + "\n\n" + std::string(usage) +
             "\nFor more information, try '--help'.\n";
  return exit;
}

namespace {

// The long form of "-l,--log-to-file", else the only one.
std::string_view main_name(std::string_view names) {
  // Only the first comma splits: "-l,--log-to-file" gives "--log-to-file", and a name without a
  // comma is returned whole.
  auto comma = names.find(',');
  return comma == std::string_view::npos ? names : names.substr(comma + 1);
}

// The kinds that may hold several values without a repeat error.
bool repeatable(Kind k) { return k == Kind::Repeated || k == Kind::Trailing; }

}  // namespace

// With value names in messages, a value option "--id" whose value name is "ID" shows as "--id
// <ID>", and a positional "TARBALL" shows as "<TARBALL>". A flag, or any option without that
// convention, shows only its main name.
std::string display(const Opt& o, const Conventions& c) {
  std::string name(main_name(o.name));
  if (!c.value_names_in_messages || o.kind == Kind::Flag) return name;
  if (o.kind == Kind::Positional || o.kind == Kind::Trailing) return "<" + name + ">";
  return name + " <" + o.value_name + ">";
}

Extraction::Extraction(const Program& program, const Command& command, std::string top_usage,
                       std::string command_usage)
    : program_(program),
      command_(command),
      top_usage_(std::move(top_usage)),
      command_usage_(std::move(command_usage)) {}

// Values are keyed by the option's address, so the same Opt object must be passed to add and to
// the readers. A flag is recorded as one value per occurrence, so the count of values is the count
// of occurrences.
void Extraction::add(const Opt& o, std::string value) { values_[&o].push_back(std::move(value)); }

const std::vector<std::string>& Extraction::values(const Opt& o) const {
  // Asking for an option that belongs neither to the program's globals nor to this command throws
  // logic_error instead of reading as absent.
  if (!is_global(o) && std::ranges::find(command_.opts, &o) == command_.opts.end()) {
    throw std::logic_error(std::string("BUG: '") + o.name + "' is not an option of '" +
                           command_.name + "'");
  }
  // A shared empty vector, so that an option never given can still be returned by reference.
  static const std::vector<std::string> kNone;
  auto it = values_.find(&o);
  return it == values_.end() ? kNone : it->second;
}

bool Extraction::is_global(const Opt& o) const {
  return std::ranges::find(program_.globals, &o) != program_.globals.end();
}

void Extraction::check_globals() {
  for (const Opt* o : program_.globals) {
    // Refused as a global option, so the message comes with the program's usage; the check stops
    // at the first repeated option.
    if (!repeatable(o->kind) && values(*o).size() > 1) {
      return refuse_global("the argument '" + shown(*o) + "' cannot be used multiple times");
    }
  }
}

void Extraction::check_rules() {
  for (const Opt* o : command_.opts) {
    // Positional kinds and repeatable kinds are skipped, so only a flag or a single-value option
    // is refused for being repeated.
    if (o->kind != Kind::Positional && !repeatable(o->kind) && values(*o).size() > 1) {
      return refuse("the argument '" + shown(*o) + "' cannot be used multiple times");
    }
  }
  for (const Opt* o : command_.opts) {
    // given() counts only typed values, so a default never satisfies the requirement. When the
    // parser reports missing arguments itself, this check is skipped.
    if (o->required && !given(*o) && !program_.conventions.parser_reports_missing) {
      return refuse("the following required argument was not provided: " + shown(*o));
    }
  }
  // The group counts as set when its first pointer is non-null. The check refuses both a line with
  // neither option and a line with both.
  if (const auto& [a, b] = command_.one_of; a != nullptr) {
    if (!given(*a) && !given(*b)) {
      return refuse("one of '" + shown(*a) + "' or '" + shown(*b) + "' must be given");
    }
    if (given(*a) && given(*b)) return conflict(*a, *b);
  }
  // Relations are checked in declared order, and only from the side of a: each relation is looked
  // at only when a was given.
  for (const Relation& r : command_.relations) {
    if (!given(*r.a)) continue;
    if (r.type == Relation::Requires && !given(*r.b)) {
      return refuse("the argument '" + shown(*r.a) + "' requires '" + shown(*r.b) + "'");
    }
    if (r.type == Relation::ConflictsWith && given(*r.b)) return conflict(*r.a, *r.b);
  }
}

void Extraction::conflict(const Opt& a, const Opt& b) {
  refuse("the argument '" + shown(a) + "' cannot be used with '" + shown(b) + "'");
}

std::optional<std::string> Extraction::raw(const Opt& o) const {
  if (!given(o)) return std::nullopt;
  // When an option holds several values, the last one typed is returned.
  return values(o).back();
}

std::optional<std::filesystem::path> Extraction::path(const Opt& o) const {
  if (!given(o)) return std::nullopt;
  return std::filesystem::path(values(o).back());
}

std::filesystem::path Extraction::path_or_default(const Opt& o) const {
  if (auto p = path(o)) return *p;
  return std::filesystem::path(o.default_text);
}

std::string Extraction::utf8(const Opt& o, const std::string& v) {
  // Invalid UTF-8 records a refusal but still returns the bytes, so the caller goes on and the
  // error is reported through refusal().
  if (!is_valid_utf8(v)) {
    refuse_at(is_global(o), "invalid UTF-8 was detected in the value of '" + shown(o) + "'");
  }
  return v;
}

std::optional<std::string> Extraction::text(const Opt& o) {
  if (!given(o)) return std::nullopt;
  return utf8(o, values(o).back());
}

std::string Extraction::text_or_default(const Opt& o) {
  if (auto t = text(o)) return *t;
  // The default text is returned without the UTF-8 check that typed values get.
  return o.default_text;
}

std::vector<std::string> Extraction::texts(const Opt& o) {
  std::vector<std::string> out;
  // Every value is checked and copied, including values that come after an invalid one; only the
  // first refusal is kept.
  for (const std::string& v : values(o)) out.push_back(utf8(o, v));
  return out;
}

void Extraction::refuse_at(bool global, std::string message) {
  // Later refusals are dropped, so the reported error is the earliest one in order of checks and
  // extraction.
  if (!refusal_) refusal_ = Refused{global, std::move(message)};
}

std::optional<Exit> Extraction::refusal() const {
  if (!refusal_) return std::nullopt;
  return usage_error(refusal_->message, refusal_->global ? top_usage_ : command_usage_);
}

}  // namespace platform::cli
