/*
 * Turns argv into either a Parsed result or an Exit that holds help or a usage error, using one
 * Parser built for each call. Parser::run drops the program path and runs prepare over the words.
 * It then hands the prepared words to match together with the chosen command, and either shows
 * help, refuses with a usage text, or fills an Extraction in after_parse. While preparing, the
 * member i_ is a shared cursor: long_option, short_options and separate_value read the word at i_,
 * and separate_value moves it past any value it consumes. Values carry kMark on their way to the
 * matcher, and without_marks and hand_over take it off again.
 */
#include "platform/cli/parse.hpp"

#include <optional>
#include <string_view>

#include "platform/cli/help.hpp"
#include "platform/cli/match.hpp"
#include "platform/cli/names.hpp"

namespace platform::cli {

namespace {

// The help subcommand's single positional; help_subcommand looks up its values by this object's
// address.
constexpr Opt kHelpTopic{"SUBCOMMAND", nullptr, Kind::Positional};
constexpr const Opt* kHelpOpts[] = {&kHelpTopic};
constexpr Command kHelpCommand{"help", "Print this message or the help of the given subcommand",
                               kHelpOpts};

// Values handed to the matcher get this prefix. unmark strips exactly one leading mark and leaves
// unmarked text as it is.
std::string mark(std::string_view value) { return kMark + std::string(value); }

std::string unmark(std::string value) {
  if (!value.empty() && value[0] == kMark) value.erase(0, 1);
  return value;
}

// A lone "-" is not option-like, so it counts as a value or as a subcommand name.
bool is_option_like(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

// Returns the last path component of argv[0], so "/usr/bin/prog" gives "prog". An empty argv, an
// empty argv[0] or one ending in '/' falls back to the declared name.
std::string invoked_name(const std::vector<std::string>& argv, const char* fallback) {
  std::string_view path = argv.empty() ? std::string_view() : std::string_view(argv[0]);
  auto slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path.empty() ? std::string(fallback) : std::string(path);
}

// A usage error together with the level whose usage line is printed after it.
struct Refusal {
  const Command* level;  // nullptr: the program's
  std::string message;
};

// The arguments as handed to the matcher, and the command they chose.
struct Prepared {
  std::vector<std::string> args;
  const Command* command = nullptr;  // one of the program's, nullptr before its name
  const Command* chosen = nullptr;   // that command or the help command
};

class Parser {
 public:
  Parser(const Program& program, std::string shown_name)
      : program_(program), shown_name_(std::move(shown_name)) {}

  // Fewer than two words is a bare invocation: the top-level help goes to stderr with status 2.
  // Help asked for in the matched values is acted on only after the matcher reports no error, and
  // before the extraction's checks, so those checks never hide it.
  std::variant<Parsed, Exit> run(const std::vector<std::string>& argv) {
    if (argv.size() <= 1) return help_exit(nullptr, 2, true);
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    auto prepared = prepare(args);
    if (auto* r = std::get_if<Refusal>(&prepared)) return refuse(*r);
    const Prepared& ready = std::get<Prepared>(prepared);
    Matching m{program_.globals, ready.chosen};
    // Globals may follow a real subcommand's name only when the conventions allow it. The help
    // subcommand leaves command null, so it never gets this.
    m.globals_after_command = ready.command != nullptr && conventions().globals_after_subcommand;
    m.check_required = conventions().parser_reports_missing;
    auto matched = match(m, ready.args);
    if (auto* message = std::get_if<std::string>(&matched)) {
      return refuse(Refusal{ready.chosen, without_marks(*message, ready.args)});
    }
    const Matched& values = std::get<Matched>(matched);
    if (values.help) return help_exit(ready.chosen, 0, false);
    return after_parse(ready, values);
  }

 private:
  const Conventions& conventions() const { return program_.conventions; }

  // The program level lists the globals, the subcommands and the help command. A subcommand level
  // is named "<shown name> <command>" and lists only that command's own options.
  Level level(const Command* c) const {
    if (c == nullptr) {
      return Level{shown_name_, text(program_.about), program_.globals, program_.commands,
                   &kHelpCommand};
    }
    return Level{shown_name_ + " " + c->name, text(c->about), c->opts};
  }

  // A null about text reads as empty.
  static std::string_view text(const char* s) { return s == nullptr ? "" : s; }

  std::string usage_of(const Command* c) const { return usage_text(level(c)); }

  Exit refuse(const Refusal& r) const { return usage_error(r.message, usage_of(r.level)); }

  // The help of a subcommand shows its long about text where it has one.
  Exit help_exit(const Command* c, int status, bool on_stderr) const {
    Level shown = level(c);
    if (c != nullptr && c->long_about != nullptr) shown.about = c->long_about;
    Exit exit;
    exit.status = status;
    (on_stderr ? exit.err : exit.out) = help_text(shown);
    return exit;
  }

  // The matcher's message with the marks of the values it quotes taken off again.
  static std::string without_marks(std::string_view message,
                                   const std::vector<std::string>& handed) {
    // Scans the message once. Wherever marked arguments from handed start, the longest of them is
    // copied without its leading mark and skipped whole; every other character is copied as it is.
    std::string out;
    for (std::size_t i = 0; i < message.size();) {
      const std::string* longest = nullptr;
      for (const std::string& a : handed) {
        if (!a.empty() && a[0] == kMark && message.substr(i).starts_with(a) &&
            (longest == nullptr || a.size() > longest->size())) {
          longest = &a;
        }
      }
      if (longest != nullptr) {
        out += longest->substr(1);
        i += longest->size();
      } else {
        out += message[i++];
      }
    }
    return out;
  }

  // ---- Preparing the arguments ----

  // Marks every value, splits "--name=value", and refuses what the matcher would take wrongly:
  // a flag with a value, an option whose value would be the next option, and (as the
  // conventions say) an unknown option.
  std::variant<Prepared, Refusal> prepare(const std::vector<std::string>& args) {
    // Before a subcommand is chosen, the first non-option word is taken as its name. After "--",
    // every word is handed over as a marked value and none can name a subcommand; the "--" itself
    // is not handed over.
    Prepared out;
    bool options_ended = false;
    for (i_ = 0; i_ < args.size(); ++i_) {
      const std::string& a = args[i_];
      if (options_ended || !is_option_like(a)) {
        if (out.chosen == nullptr && !options_ended) {
          if (auto r = choose(out, a)) return *r;
          continue;
        }
        out.args.push_back(mark(a));
      } else if (a == "--") {
        options_ended = true;
      } else if (auto r = a.starts_with("--") ? long_option(out, args) : short_options(out, args)) {
        return *r;
      }
    }
    return out;
  }

  // The name is handed over unmarked so the matcher sees it as the subcommand. The help command
  // sets only chosen and leaves command null, which after_parse reads as a request for
  // help_subcommand.
  std::optional<Refusal> choose(Prepared& out, const std::string& name) {
    out.args.push_back(name);
    if (name == kHelpCommand.name) {
      out.chosen = &kHelpCommand;
      return std::nullopt;
    }
    for (std::size_t i = 0; i < program_.commands.size(); ++i) {
      if (name == program_.commands[i]->name) {
        out.command = program_.commands[i];
        out.chosen = program_.commands[i];
        return std::nullopt;
      }
    }
    return Refusal{nullptr, "unrecognized subcommand '" + name + "'"};
  }

  // Lookup order is the help flag, then the named options of the chosen subcommand, then the
  // globals. Globals are searched before any subcommand name, and also after it when
  // globals_after_subcommand is set. Positional and trailing entries are skipped because they are
  // never typed by name.
  const Opt* find(const Prepared& out, std::string_view typed) const {
    if (has_name(kHelpFlag, typed)) return &kHelpFlag;
    if (out.command != nullptr) {
      for (const Opt* o : out.command->opts) {
        if (o->kind != Kind::Positional && o->kind != Kind::Trailing && has_name(*o, typed)) {
          return o;
        }
      }
    }
    if (out.chosen == nullptr || conventions().globals_after_subcommand) {
      for (const Opt* o : program_.globals) {
        if (has_name(*o, typed)) return o;
      }
    }
    return nullptr;
  }

  // Gives the level a refusal's usage belongs to; nullptr, before the subcommand name, stands for
  // the program's.
  static const Command* current(const Prepared& out) { return out.chosen; }

  // An argument that names no option: ours to refuse before the subcommand name, and after it
  // when every '-' argument must be an option; else the matcher's.
  std::optional<Refusal> unknown(Prepared& out, const std::string& arg) const {
    if (out.chosen == nullptr || conventions().dash_is_option) {
      return Refusal{current(out), "unexpected argument '" + arg + "' found"};
    }
    // Handed over unmarked, the word may still be taken by the matcher as a positional value, as
    // happens with "-5".
    out.args.push_back(arg);
    return std::nullopt;
  }

  // For "--name=value", only the part before the first '=' is looked up. So "--a-long-option=w"
  // finds that option and is handed over as two words: "--a-long-option" and a marked "w". An
  // unknown name is reported with the whole word.
  std::optional<Refusal> long_option(Prepared& out, const std::vector<std::string>& args) {
    const std::string& arg = args[i_];
    auto eq = arg.find('=');
    std::string name = arg.substr(0, eq);
    const Opt* o = find(out, name);
    if (o == nullptr) return unknown(out, arg);
    if (o->kind == Kind::Flag) {
      if (eq != std::string::npos) {
        return Refusal{current(out), "unexpected value '" + arg.substr(eq + 1) + "' for '" + name +
                                         "' found; no more were expected"};
      }
      out.args.push_back(arg);
      return std::nullopt;
    }
    out.args.push_back(name);
    // Handed over as a separate value: an empty "--name=" is a value, not a request for the
    // next argument.
    if (eq != std::string::npos) {
      out.args.push_back(mark(std::string_view(arg).substr(eq + 1)));
      return std::nullopt;
    }
    // Without an '=', the value is the next word.
    return separate_value(out, args, *o);
  }

  // A cluster of short options: flags, possibly ending in one option with its value.
  std::optional<Refusal> short_options(Prepared& out, const std::vector<std::string>& args) {
    // Walks the cluster one letter at a time: flags continue, and the first letter that names a
    // value option ends the walk. "-fc3" becomes "-fc" plus a marked "3", while for "-fc" alone
    // the value is the next word. A cluster of flags only is handed over whole, and one unknown
    // letter makes the whole word unknown.
    const std::string& arg = args[i_];
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const Opt* o = find(out, std::string("-") + arg[k]);
      if (o == nullptr) return unknown(out, arg);
      if (o->kind == Kind::Flag) continue;
      out.args.push_back(arg.substr(0, k + 1));
      if (k + 1 == arg.size()) return separate_value(out, args, *o);
      out.args.push_back(mark(std::string_view(arg).substr(k + 1)));
      return std::nullopt;
    }
    out.args.push_back(arg);
    return std::nullopt;
  }

  // Consumes args[i_ + 1] as the value by advancing i_, so the prepare loop steps past it. A next
  // word that looks like an option is refused unless the option allows dash values. A missing word
  // is left to the matcher, whose message then beats even -h.
  std::optional<Refusal> separate_value(Prepared& out, const std::vector<std::string>& args,
                                        const Opt& o) {
    if (i_ + 1 >= args.size()) return std::nullopt;  // the matcher reports the missing value
    const std::string& value = args[i_ + 1];
    if (is_option_like(value) && !o.dash_value) {
      return Refusal{current(out), "a value is required for '" + display(o, conventions()) +
                                       "' but none was supplied"};
    }
    out.args.push_back(mark(value));
    ++i_;
    return std::nullopt;
  }

  // ---- After the parse ----

  static void hand_over(const Values& values, Extraction& x) {
    for (const auto& [o, given] : values) {
      // Values reach the extraction without their marks.
      for (const std::string& v : given) x.add(*o, unmark(v));
    }
  }

  std::variant<Parsed, Exit> after_parse(const Prepared& ready, const Matched& matched) {
    // For the help subcommand, the extraction is built for kHelpCommand.
    const Command& command = ready.command ? *ready.command : kHelpCommand;
    Extraction x(program_, command, usage_of(nullptr), usage_of(ready.chosen));
    hand_over(matched.globals, x);
    std::size_t index = 0;
    if (ready.command != nullptr) {
      while (program_.commands[index] != ready.command) ++index;
      hand_over(matched.command, x);
    }
    // Globals are checked even for the help subcommand. The rules of a real subcommand are checked
    // only after this first refusal check passes.
    x.check_globals();
    if (auto r = x.refusal()) return *r;
    // The help subcommand ends here with a help text and is never returned as Parsed.
    if (ready.command == nullptr) return help_subcommand(matched.command);
    x.check_rules();
    if (auto r = x.refusal()) return *r;
    return Parsed{index, std::move(x)};
  }

  // Without a topic, the top-level help is shown; if the topic was given more than once, the last
  // value counts. The topic may be "help" itself. An unknown name is refused with the help
  // command's usage.
  Exit help_subcommand(const Values& values) const {
    auto topic = values.find(&kHelpTopic);
    if (topic == values.end()) return help_exit(nullptr, 0, false);
    std::string name = unmark(topic->second.back());
    if (name == kHelpCommand.name) return help_exit(&kHelpCommand, 0, false);
    for (const Command* c : program_.commands) {
      if (name == c->name) return help_exit(c, 0, false);
    }
    return refuse(Refusal{&kHelpCommand, "unrecognized subcommand '" + name + "'"});
  }

  const Program& program_;
  std::string shown_name_;
  // Cursor into the words being prepared, shared by prepare and the option readers; it has meaning
  // only while prepare runs.
  std::size_t i_ = 0;
};

}  // namespace

// With the invoked_name convention, help and usage show the name the program was started as;
// otherwise they show the declared name.
std::variant<Parsed, Exit> parse(const Program& program, const std::vector<std::string>& argv) {
  std::string name =
      program.conventions.invoked_name ? invoked_name(argv, program.name) : program.name;
  return Parser(program, std::move(name)).run(argv);
}

}  // namespace platform::cli
