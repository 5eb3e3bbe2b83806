/*
 * Walks the prepared arguments once and assigns each one to an option or positional of either the
 * program's global level or the chosen subcommand, reporting a usage error as a message. A Matcher
 * keeps one Scope per level and switches from the global scope to the subcommand's when the
 * subcommand's name appears. Arguments are taken from a reversed stack, so a flag cluster's
 * remainder can be pushed back and an option's value popped. An argument that nothing takes is
 * kept as an extra of its scope and reported only after the whole line is read, and never when
 * help was asked for.
 */
#include "platform/cli/match.hpp"

#include <optional>
#include <string_view>

#include "platform/cli/help.hpp"
#include "platform/cli/names.hpp"

namespace platform::cli {

namespace {

// Not an option name's first character: "---x", "-!" and "- x" are positional values.
bool starts_name(char c) { return c != '-' && c != '!' && c != ' ' && c != '\n'; }

enum class Form { Long, Short, Positional };

// One level's options and what it took of the arguments.
struct Scope {
  std::span<const Opt* const> opts;
  Values* values;
  std::vector<std::string> extras;

  const Opt* find(std::string_view typed) const {
    // The help flag is checked first. Positional kinds are skipped, so a positional's name never
    // matches a typed option.
    if (has_name(kHelpFlag, typed)) return &kHelpFlag;
    for (const Opt* o : opts) {
      if (!is_positional(*o) && has_name(*o, typed)) return o;
    }
    return nullptr;
  }

  // A lone positional takes one value, the trailing one every value left.
  bool take_positional(const std::string& value) {
    // Options are scanned in declared order: the first free Positional, or any Trailing, takes the
    // value. A Positional declared after a Trailing therefore never receives one.
    for (const Opt* o : opts) {
      auto it = values->find(o);
      bool taken = it != values->end() && !it->second.empty();
      if (o->kind == Kind::Trailing || (o->kind == Kind::Positional && !taken)) {
        (*values)[o].push_back(value);
        return true;
      }
    }
    return false;
  }
};

class Matcher {
 public:
  explicit Matcher(const Matching& m, Matched& out)
      : m_(m),
        top_{m.globals, &out.globals, {}},
        sub_{m.command ? m.command->opts : m.globals, &out.command, {}},
        out_(out) {}

  std::optional<std::string> run(const std::vector<std::string>& args) {
    // The arguments are reversed so that the next one is at the back, and a remainder pushed back
    // is read next.
    pending_.assign(args.rbegin(), args.rend());
    while (!pending_.empty() && !error_) {
      std::string arg = std::move(pending_.back());
      pending_.pop_back();
      step(arg);
    }
    // Help skips the final checks, so a missing subcommand, a missing required argument or an
    // extra cannot override it. An error recorded during the loop, such as a missing value, is
    // still returned first.
    if (error_ || out_.help) return error_;
    return final_checks();
  }

 private:
  // True only after the subcommand name and only when globals may follow it; an argument the
  // subcommand does not take is then offered to the global scope.
  bool falls_through() const { return current_ == &sub_ && m_.globals_after_command; }

  void step(const std::string& arg) {
    // Only the exact name switches scopes, and only in the global scope; after the switch, the
    // same word is an ordinary positional.
    if (current_ == &top_ && m_.command != nullptr && arg == m_.command->name) {
      current_ = &sub_;
      return;
    }
    Form form = form_of(arg);
    if (form == Form::Positional) {
      if (current_->take_positional(arg)) return;
      if (falls_through() && top_.take_positional(arg)) return;
      (falls_through() ? top_ : *current_).extras.push_back(arg);
      return;
    }
    if (take_option(*current_, arg, form)) return;
    if (falls_through() && take_option(top_, arg, form)) return;
    (falls_through() ? top_ : *current_).extras.push_back(arg);
  }

  // A dash and a digit is a value (a negative number) unless some option has that name.
  Form form_of(const std::string& arg) const {
    // "--" alone and "---x" are positionals, while "--port=1" is a long option.
    if (arg.size() > 2 && arg.starts_with("--") && starts_name(arg[2])) return Form::Long;
    if (arg.size() > 1 && arg[0] == '-' && starts_name(arg[1])) {
      bool digit = arg[1] >= '0' && arg[1] <= '9';
      // "-5" is a positional unless the current scope has an option named "-5". Only the current
      // scope is consulted, even when arguments fall through to the global scope.
      if (digit && current_->find(arg.substr(0, 2)) == nullptr) return Form::Positional;
      return Form::Short;
    }
    return Form::Positional;
  }

  // "--name=value" or "-nREST": a flag hands REST back as a cluster of its own; an option takes
  // the attached value, else the next argument.
  bool take_option(Scope& scope, const std::string& arg, Form form) {
    std::string typed;
    std::string attached;
    if (form == Form::Long) {
      auto eq = arg.find('=');
      typed = arg.substr(0, eq);
      if (eq != std::string::npos) attached = arg.substr(eq + 1);
    } else {
      // A short option's name is its first two characters and the rest is attached: "-wfoo" gives
      // "-w" with "foo".
      typed = arg.substr(0, 2);
      attached = arg.substr(2);
    }
    const Opt* o = scope.find(typed);
    if (o == nullptr) return false;
    if (o->kind == Kind::Flag) {
      if (o == &kHelpFlag) {
        out_.help = true;
      } else {
        (*scope.values)[o].emplace_back();
      }
      // For example, "-vq" with a flag "-v" pushes back "-q", which is then read as its own
      // argument.
      if (form == Form::Short && !attached.empty()) pending_.push_back("-" + attached);
      return true;
    }
    // The next argument becomes the value whatever its form.
    if (attached.empty() && !pending_.empty()) {
      attached = std::move(pending_.back());
      pending_.pop_back();
    } else if (attached.empty()) {
      // For example, "--id: 1 required ID missing". Returning true keeps the argument out of the
      // extras, and the set error ends the loop.
      error_ = std::string(message_name(*o)) + ": 1 required " +
               (o->value_name ? o->value_name : "") + " missing";
      return true;
    }
    (*scope.values)[o].push_back(std::move(attached));
    return true;
  }

  std::optional<std::string> final_checks() const {
    // Ending in the global scope means the subcommand's name never appeared.
    if (current_ != &sub_) return "A subcommand is required";
    if (m_.check_required) {
      for (const Opt* o : m_.command->opts) {
        if (o->required && !out_.command.contains(o)) {
          return std::string(message_name(*o)) + " is required";
        }
      }
    }
    // The global scope's extras are reported before the subcommand's, and only one scope's extras
    // are reported.
    for (const Scope* s : {&top_, &sub_}) {
      if (!s->extras.empty()) return not_expected(s->extras);
    }
    return std::nullopt;
  }

  // Named last to first.
  static std::string not_expected(const std::vector<std::string>& extras) {
    std::string out = extras.size() > 1 ? "The following arguments were not expected:"
                                        : "The following argument was not expected:";
    for (auto it = extras.rbegin(); it != extras.rend(); ++it) out.append(" ").append(*it);
    return out;
  }

  const Matching& m_;
  Scope top_;
  Scope sub_;
  Scope* current_ = &top_;
  Matched& out_;
  std::vector<std::string> pending_;  // the arguments left, the next one last
  std::optional<std::string> error_;
};

}  // namespace

std::variant<Matched, std::string> match(const Matching& m, const std::vector<std::string>& args) {
  Matched out;
  // The Matcher writes into `out` through its reference, and `out` is returned only when no error
  // came back.
  if (auto error = Matcher(m, out).run(args)) return *error;
  return out;
}

}  // namespace platform::cli
