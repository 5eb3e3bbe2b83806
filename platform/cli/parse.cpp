#include "platform/cli/parse.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

namespace platform::cli {

namespace {

const Command kHelpCommand{"help", "Print this message or the help of the given subcommand", {}};
const Opt kHelpTopic{"SUBCOMMAND", nullptr, Kind::Positional};
// The parser's own help flag, known to every command.
const Opt kHelpFlag{"-h,--help", nullptr, Kind::Flag};

// Values reach the parser behind this mark, so that it never reads one as an option, a
// subcommand name or the end of options, nor an empty value as a missing one. Every value is
// marked, so a value that itself begins with the mark loses only the one added here.
constexpr char kMark = '\x01';

std::string mark(std::string_view value) { return kMark + std::string(value); }

std::string unmark(std::string value) {
  if (!value.empty() && value[0] == kMark) value.erase(0, 1);
  return value;
}

bool is_option_like(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

bool has_name(const Opt& o, std::string_view typed) {
  std::string_view names = o.name;
  while (!names.empty()) {
    auto comma = names.find(',');
    if (names.substr(0, comma) == typed) return true;
    if (comma == std::string_view::npos) break;
    names.remove_prefix(comma + 1);
  }
  return false;
}

std::string invoked_name(const std::vector<std::string>& argv, const char* fallback) {
  std::string_view path = argv.empty() ? std::string_view() : std::string_view(argv[0]);
  auto slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path.empty() ? std::string(fallback) : std::string(path);
}

struct Refusal {
  const CLI::App* command;
  std::string message;
};

// What the parser stores for one option of one command.
struct Slot {
  CLI::Option* option = nullptr;
  std::vector<std::string> values;
};
using Slots = std::map<const Opt*, Slot>;

// The arguments as handed to the parser, and the command they chose.
struct Prepared {
  std::vector<std::string> args;
  const Command* command = nullptr;  // nullptr before the subcommand name
  CLI::App* app = nullptr;
};

class Parser {
 public:
  // Only the subcommands named somewhere in `argv` get their options: the others can be
  // neither entered nor asked for help, and the top-level help lists their names and about
  // texts alone. Declaring every option of every subcommand is most of a start-up's work.
  Parser(const Program& program, std::string shown_name, const std::vector<std::string>& argv)
      : program_(program) {
    app_ = std::make_unique<CLI::App>(program.about, shown_name);
    for (const Opt* o : program.globals) declare(*app_, *o, top_);
    subs_.resize(program.commands.size());
    for (std::size_t i = 0; i < program.commands.size(); ++i) {
      const Command& c = *program.commands[i];
      CLI::App* sub = app_->add_subcommand(c.name, c.about);
      if (program.conventions.globals_after_subcommand) sub->fallthrough();
      if (std::find(argv.begin() + (argv.empty() ? 0 : 1), argv.end(), c.name) != argv.end()) {
        for (const Opt* o : c.opts) declare(*sub, *o, subs_[i]);
      }
      apps_.push_back(sub);
    }
    help_app_ = app_->add_subcommand(kHelpCommand.name, kHelpCommand.about);
    declare(*help_app_, kHelpTopic, help_);
    app_->require_subcommand(1);
  }

  std::variant<Parsed, Exit> run(const std::vector<std::string>& argv) {
    if (argv.size() <= 1) return help_exit(*app_, nullptr, 2, true);
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    auto prepared = prepare(args);
    if (auto* r = std::get_if<Refusal>(&prepared)) return refuse(*r);
    const Prepared& ready = std::get<Prepared>(prepared);
    const CLI::App& current = ready.app ? *ready.app : *app_;
    try {
      std::vector<std::string> reversed(ready.args.rbegin(), ready.args.rend());
      app_->parse(reversed);
    } catch (const CLI::CallForHelp&) {
      return help_exit(current, ready.command, 0, false);
    } catch (const CLI::ParseError& e) {
      return refuse(Refusal{&current, without_marks(e.what(), ready.args)});
    }
    return after_parse(ready);
  }

 private:
  const Conventions& conventions() const { return program_.conventions; }

  void declare(CLI::App& app, const Opt& o, Slots& slots) {
    Slot& slot = slots[&o];
    bool required = o.required && conventions().parser_reports_missing;
    if (o.kind == Kind::Flag) {
      slot.option = app.add_flag(o.name, o.help);
      return;
    }
    slot.option = app.add_option(o.name, slot.values, o.help)->required(required);
    if (o.kind == Kind::Trailing) {
      slot.option->type_name("")->expected(0, CLI::detail::expected_max_vector_size);
      return;
    }
    slot.option->expected(1)->allow_extra_args(false)->multi_option_policy(
        CLI::MultiOptionPolicy::TakeAll);
    // A positional is shown by its name alone.
    slot.option->type_name(o.kind == Kind::Positional ? "" : o.value_name);
    if (o.default_text != nullptr) slot.option->default_str(o.default_text);
  }

  // Help and usage show every required argument as required, also where the check is ours.
  void show_required() {
    auto mark_all = [](Slots& slots) {
      for (auto& [o, slot] : slots) {
        if (o->required) slot.option->required();
      }
    };
    for (Slots& s : subs_) mark_all(s);
  }

  std::string path_of(const CLI::App& command) const {
    if (&command == app_.get()) return app_->get_name();
    return app_->get_name() + " " + command.get_name();
  }

  std::string usage_of(const CLI::App& command) const {
    return CLI::Formatter().make_usage(&command, path_of(command));
  }

  Exit refuse(const Refusal& r) {
    show_required();
    return usage_error(r.message, usage_of(*r.command));
  }

  Exit help_exit(const CLI::App& command, const Command* c, int status, bool on_stderr) {
    show_required();
    auto& shown = const_cast<CLI::App&>(command);
    std::string about = shown.get_description();
    if (c != nullptr && c->long_about != nullptr) shown.description(c->long_about);
    std::string text =
        app_->get_formatter()->make_help(&command, path_of(command), CLI::AppFormatMode::Normal);
    shown.description(about);
    Exit exit;
    exit.status = status;
    (on_stderr ? exit.err : exit.out) = std::move(text);
    return exit;
  }

  // The parser's message with the marks of the values it quotes taken off again.
  static std::string without_marks(std::string_view message,
                                   const std::vector<std::string>& handed) {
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

  // Marks every value, splits "--name=value", and refuses what the parser would take wrongly:
  // a flag with a value, an option whose value would be the next option, and (as the
  // conventions say) an unknown option.
  std::variant<Prepared, Refusal> prepare(const std::vector<std::string>& args) {
    Prepared out;
    bool options_ended = false;
    for (i_ = 0; i_ < args.size(); ++i_) {
      const std::string& a = args[i_];
      if (options_ended || !is_option_like(a)) {
        if (out.app == nullptr && !options_ended) {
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

  std::optional<Refusal> choose(Prepared& out, const std::string& name) {
    out.args.push_back(name);
    if (name == kHelpCommand.name) {
      out.app = help_app_;
      return std::nullopt;
    }
    for (std::size_t i = 0; i < program_.commands.size(); ++i) {
      if (name == program_.commands[i]->name) {
        out.command = program_.commands[i];
        out.app = apps_[i];
        return std::nullopt;
      }
    }
    return Refusal{app_.get(), "unrecognized subcommand '" + name + "'"};
  }

  const Opt* find(const Prepared& out, std::string_view typed) const {
    if (has_name(kHelpFlag, typed)) return &kHelpFlag;
    if (out.command != nullptr) {
      for (const Opt* o : out.command->opts) {
        if (o->kind != Kind::Positional && o->kind != Kind::Trailing && has_name(*o, typed)) {
          return o;
        }
      }
    }
    if (out.app == nullptr || conventions().globals_after_subcommand) {
      for (const Opt* o : program_.globals) {
        if (has_name(*o, typed)) return o;
      }
    }
    return nullptr;
  }

  const CLI::App* current(const Prepared& out) const { return out.app ? out.app : app_.get(); }

  // An argument that names no option: ours to refuse before the subcommand name, and after it
  // when every '-' argument must be an option; else the parser's.
  std::optional<Refusal> unknown(Prepared& out, const std::string& arg) const {
    if (out.app == nullptr || conventions().dash_is_option) {
      return Refusal{current(out), "unexpected argument '" + arg + "' found"};
    }
    out.args.push_back(arg);
    return std::nullopt;
  }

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
    return separate_value(out, args, *o);
  }

  // A cluster of short options: flags, possibly ending in one option with its value.
  std::optional<Refusal> short_options(Prepared& out, const std::vector<std::string>& args) {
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

  std::optional<Refusal> separate_value(Prepared& out, const std::vector<std::string>& args,
                                        const Opt& o) {
    if (i_ + 1 >= args.size()) return std::nullopt;  // the parser reports the missing value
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

  static void hand_over(const Slots& slots, Extraction& x) {
    for (const auto& [o, slot] : slots) {
      if (o->kind == Kind::Flag) {
        for (std::size_t n = 0; n < slot.option->count(); ++n) x.add(*o, "");
      } else {
        for (const std::string& v : slot.values) x.add(*o, unmark(v));
      }
    }
  }

  std::variant<Parsed, Exit> after_parse(const Prepared& ready) {
    show_required();
    const Command& command = ready.command ? *ready.command : kHelpCommand;
    Extraction x(program_, command, usage_of(*app_), usage_of(*ready.app));
    hand_over(top_, x);
    std::size_t index = 0;
    if (ready.command != nullptr) {
      while (program_.commands[index] != ready.command) ++index;
      hand_over(subs_[index], x);
    }
    x.check_globals();
    if (auto r = x.refusal()) return *r;
    if (ready.command == nullptr) return help_subcommand();
    x.check_rules();
    if (auto r = x.refusal()) return *r;
    return Parsed{index, std::move(x)};
  }

  Exit help_subcommand() {
    const auto& topic = help_.at(&kHelpTopic).values;
    if (topic.empty()) return help_exit(*app_, nullptr, 0, false);
    std::string name = unmark(topic.back());
    if (name == kHelpCommand.name) return help_exit(*help_app_, nullptr, 0, false);
    for (std::size_t i = 0; i < program_.commands.size(); ++i) {
      if (name == program_.commands[i]->name) {
        return help_exit(*apps_[i], program_.commands[i], 0, false);
      }
    }
    return refuse(Refusal{help_app_, "unrecognized subcommand '" + name + "'"});
  }

  const Program& program_;
  std::unique_ptr<CLI::App> app_;
  std::vector<CLI::App*> apps_;
  CLI::App* help_app_ = nullptr;
  Slots top_;
  std::vector<Slots> subs_;
  Slots help_;
  std::size_t i_ = 0;
};

}  // namespace

std::variant<Parsed, Exit> parse(const Program& program, const std::vector<std::string>& argv) {
  std::string name =
      program.conventions.invoked_name ? invoked_name(argv, program.name) : program.name;
  return Parser(program, std::move(name), argv).run(argv);
}

}  // namespace platform::cli
