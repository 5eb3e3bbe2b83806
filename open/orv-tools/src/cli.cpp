// The declaration of the orv-tools command line and its parse. The parser library is used only
// in this file. Values are taken as typed and checked here afterwards: the library reads
// "0x10" and "010" as numbers, takes a positional "-5" as a value and lets flags take values,
// none of which the command line accepts.
#include "open/orv-tools/src/cli.hpp"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/core/text.hpp"

namespace orv_tools {

namespace {

constexpr std::string_view kHelpSubcommand = "help";
constexpr std::string_view kOomOption = "--oom-score-adj";

// Where the parser stores the values as typed.
struct RawValues {
  bool log_to_file = false;
  bool verbose = false;
  bool quiet = false;

  std::string copy_source;
  std::string copy_dest;
  std::string copy_backup_dir;
  std::string copy_rootfs_name = "rootfs";
  std::string copy_remove_list_name = "remove.list";

  std::string wfi_pin;

  std::string oom_score_adj;
  std::string executable;
  std::vector<std::string> run_args;

  std::string host;
  std::string port;
  bool shutdown_network_socket = false;
  std::string timeout;

  std::string bin;
  std::vector<std::string> daemonize_args;

  std::string stock_config_path;
  std::string factory_config_path;
  std::string env_factory_config_path;
  std::string env_name;

  std::string help_topic;
};

// Every option takes exactly one value per occurrence; a repeat is refused after the parse.
CLI::Option* single(CLI::Option* opt) {
  return opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)->expected(1);
}

void add_subcommands(CLI::App& app, RawValues& raw) {
  CLI::App* copy = app.add_subcommand("copy");
  single(copy->add_option("SOURCE", raw.copy_source)->type_name(""))->required();
  single(copy->add_option("DEST", raw.copy_dest)->type_name(""))->required();
  single(copy->add_option("--backup-dir", raw.copy_backup_dir))->type_name("BACKUP_DIR");
  single(copy->add_option("--rootfs-name", raw.copy_rootfs_name))
      ->type_name("ROOTFS_NAME")
      ->default_str("rootfs");
  single(copy->add_option("--remove-list-name", raw.copy_remove_list_name))
      ->type_name("REMOVE_LIST_NAME")
      ->default_str("remove.list");

  CLI::App* wfi = app.add_subcommand("wfi", "Start waiting for the interrupt");
  single(wfi->add_option("PIN", raw.wfi_pin)->type_name(""))->required();

  CLI::App* run = app.add_subcommand("run-and-watch", "Run and Watch for process");
  single(run->add_option("--oom-score-adj", raw.oom_score_adj,
                         "Set OOM score adjustment for the child process (-1000 to 1000)"))
      ->type_name("OOM_SCORE_ADJ");
  single(run->add_option("EXECUTABLE", raw.executable)->type_name(""))->required();
  run->add_option("ARGS", raw.run_args)->type_name("")->expected(0, CLI::detail::expected_max_vector_size);

  CLI::App* netcat = app.add_subcommand("netcat", "TCP/IP swiss army knife");
  single(netcat->add_option("HOST", raw.host)->type_name(""))->required();
  single(netcat->add_option("PORT", raw.port)->type_name(""))->required();
  netcat->add_flag("-N", raw.shutdown_network_socket,
                   "Shutdown(2) the network socket after EOF on the input");
  single(netcat->add_option(
             "-w", raw.timeout,
             "Connections which cannot be established or are idle timeout after timeout seconds"))
      ->type_name("TIMEOUT");

  CLI::App* daemonize = app.add_subcommand(
      "daemonize", "Daemonize command to run process as background and detached from parent");
  single(daemonize->add_option("BIN", raw.bin)->type_name(""))->required();
  daemonize->add_option("ARGS", raw.daemonize_args)->type_name("")
      ->expected(0, CLI::detail::expected_max_vector_size);

  CLI::App* stock = app.add_subcommand(
      "create-stock-conf", "Create stock configuration from antminer stock configuration");
  single(stock->add_option("-o", raw.stock_config_path,
                           "The output path with a configuration file with stock settings "
                           "(usually /tmp/stock_config.json)"))
      ->type_name("STOCK_CONFIG_PATH")
      ->required();

  CLI::App* factory = app.add_subcommand(
      "create-factory-conf", "Create factory configuration from stock configuration");
  single(factory->add_option("-o", raw.factory_config_path,
                             "The output path with a configuration file with factory settings "
                             "(usually /tmp/orv_factory.json)"))
      ->type_name("FACTORY_CONFIG_PATH")
      ->required();

  CLI::App* env = app.add_subcommand(
      "print-env",
      "Prints environmental variables from a special configuration file with factory settings");
  single(env->add_option("--factory-config", raw.env_factory_config_path,
                         "The input path with a configuration file with factory settings "
                         "(usually /tmp/orv_factory.json)"))
      ->type_name("FACTORY_CONFIG_PATH")
      ->required();
  single(env->add_option(
             "NAME", raw.env_name,
             "The name of the variable located in env section of the factory configuration file"))
      ->type_name("")
      ->required();

  CLI::App* help = app.add_subcommand(std::string(kHelpSubcommand),
                                      "Print this message or the help of the given subcommand");
  single(help->add_option("SUBCOMMAND", raw.help_topic)->type_name(""));
}

std::unique_ptr<CLI::App> build_cli_command(RawValues& raw) {
  auto app = std::make_unique<CLI::App>("", "orv");
  app->add_flag("-l,--log-to-file", raw.log_to_file, "Log to file");
  app->add_flag("-v,--verbose", raw.verbose, "Increases log level to DEBUG");
  app->add_flag("-q,--quiet", raw.quiet, "Turns off all logging");
  add_subcommands(*app, raw);
  app->require_subcommand(1);
  return app;
}

std::string program_name(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return "orv-tools";
  std::string_view path = argv[0];
  auto slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path.empty() ? std::string("orv-tools") : std::string(path);
}

// A refusal of the command line, tied to the command whose usage line goes with it.
struct Refusal {
  const CLI::App* command;
  std::string message;
};

std::string command_path(const CLI::App& top, const CLI::App& command) {
  if (&command == &top) return top.get_name();
  return top.get_name() + " " + command.get_name();
}

CliExit usage_error(const CLI::App& top, const Refusal& r) {
  CliExit exit;
  exit.status = 2;
  exit.err = "error: " + platform::lossy_utf8(r.message) + "\n\n" +
             CLI::Formatter().make_usage(r.command, command_path(top, *r.command)) +
             "\nFor more information, try '--help'.\n";
  return exit;
}

CliExit help_of(const CLI::App& top, const CLI::App& command, int status, bool on_stderr) {
  CliExit exit;
  exit.status = status;
  std::string text = top.get_formatter()->make_help(&command, command_path(top, command),
                                                    CLI::AppFormatMode::Normal);
  (on_stderr ? exit.err : exit.out) = std::move(text);
  return exit;
}

bool is_option_like(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

bool is_flag(const CLI::Option& opt) { return opt.get_items_expected_max() == 0; }

// Positional and option values reach the parser behind this mark, so that it never reads one
// as an option, a subcommand name or the end of options, nor an empty value as a missing one;
// `unmark` takes it off again. Every value of a subcommand is marked, so an argument that
// itself begins with the mark survives.
constexpr char kPositionalMark = '\x01';

std::string mark(const std::string& value) { return kPositionalMark + value; }

void unmark(std::string& value) {
  if (!value.empty() && value[0] == kPositionalMark) value.erase(0, 1);
}

std::string without_marks(std::string text) {
  std::erase(text, kPositionalMark);
  return text;
}

// The arguments of one command as handed to the parser, or why they are refused.
class SubcommandArguments {
 public:
  SubcommandArguments(const CLI::App& command, const std::vector<std::string>& args)
      : command_(command), args_(args) {}

  // Every argument that begins with '-' (a lone "-" aside) before "--" must name an option of
  // the subcommand, and the value that follows an option as a separate argument may not look
  // like an option, except for the adjustment of run-and-watch, which is commonly negative.
  std::optional<Refusal> prepare(std::size_t first) {
    bool options_ended = false;
    for (i_ = first; i_ < args_.size(); ++i_) {
      const std::string& arg = args_[i_];
      if (options_ended || !is_option_like(arg)) {
        out_.push_back(mark(arg));
      } else if (arg == "--") {
        options_ended = true;
      } else if (auto r = arg.starts_with("--") ? long_option(arg) : short_options(arg)) {
        return r;
      }
    }
    return std::nullopt;
  }

  std::vector<std::string> take() { return std::move(out_); }

 private:
  std::optional<Refusal> unexpected(const std::string& arg) const {
    return Refusal{&command_, "unexpected argument '" + arg + "' found"};
  }

  std::optional<Refusal> long_option(const std::string& arg) {
    auto eq = arg.find('=');
    std::string name = arg.substr(0, eq);
    const CLI::Option* opt = command_.get_option_no_throw(name);
    if (opt == nullptr || !opt->nonpositional()) return unexpected(arg);
    if (eq == std::string::npos) {
      out_.push_back(arg);
      return is_flag(*opt) ? std::nullopt : separate_value(*opt, name);
    }
    if (is_flag(*opt)) {
      return Refusal{&command_, "unexpected value '" + arg.substr(eq + 1) + "' for '" + name +
                                    "' found; no more were expected"};
    }
    // Handed over as a separate value: the parser would take an empty "--name=" as a request
    // for the next argument.
    out_.push_back(name);
    out_.push_back(mark(arg.substr(eq + 1)));
    return std::nullopt;
  }

  // A cluster of short options: flags, possibly ending in one option with its value.
  std::optional<Refusal> short_options(const std::string& arg) {
    for (std::size_t k = 1; k < arg.size(); ++k) {
      std::string name = std::string("-") + arg[k];
      const CLI::Option* opt = command_.get_option_no_throw(name);
      if (opt == nullptr || !opt->nonpositional()) return unexpected(arg);
      if (is_flag(*opt)) continue;
      out_.push_back(arg.substr(0, k + 1));
      if (k + 1 == arg.size()) return separate_value(*opt, name);
      out_.push_back(mark(arg.substr(k + 1)));
      return std::nullopt;
    }
    out_.push_back(arg);
    return std::nullopt;
  }

  std::optional<Refusal> separate_value(const CLI::Option& opt, const std::string& name) {
    if (i_ + 1 >= args_.size()) return std::nullopt;  // the parser reports the missing value
    const std::string& value = args_[i_ + 1];
    if (is_option_like(value) && !opt.check_name(std::string(kOomOption))) {
      return Refusal{&command_, "a value is required for '" + name + "' but none was supplied"};
    }
    out_.push_back(mark(value));
    ++i_;
    return std::nullopt;
  }

  const CLI::App& command_;
  const std::vector<std::string>& args_;
  std::vector<std::string> out_;
  std::size_t i_ = 0;
};

// The arguments as handed to the parser: the top-level flags, the subcommand name, then the
// subcommand's arguments with their values marked.
std::variant<std::vector<std::string>, Refusal> prepare_arguments(
    const CLI::App& top, const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i < args.size() && is_option_like(args[i]) && args[i] != "--") ++i;
  std::vector<std::string> flags(args.begin(), args.begin() + static_cast<long>(i));
  if (auto r = SubcommandArguments(top, flags).prepare(0)) return *r;
  if (i >= args.size() || is_option_like(args[i])) return args;  // the parser refuses these
  const CLI::App* command = nullptr;
  for (const CLI::App* sub : top.get_subcommands({})) {
    if (sub->get_name() == args[i]) command = sub;
  }
  if (command == nullptr) return Refusal{&top, "unrecognized subcommand '" + args[i] + "'"};
  SubcommandArguments sub(*command, args);
  if (auto r = sub.prepare(i + 1)) return *r;
  std::vector<std::string> prepared(args.begin(), args.begin() + static_cast<long>(i) + 1);
  for (std::string& a : sub.take()) prepared.push_back(std::move(a));
  return prepared;
}

void unmark_values(RawValues& raw) {
  for (std::string* v :
       {&raw.copy_source, &raw.copy_dest, &raw.copy_backup_dir, &raw.copy_rootfs_name,
        &raw.copy_remove_list_name, &raw.wfi_pin, &raw.oom_score_adj, &raw.executable,
        &raw.host, &raw.port, &raw.timeout, &raw.bin, &raw.stock_config_path,
        &raw.factory_config_path, &raw.env_factory_config_path, &raw.env_name,
        &raw.help_topic}) {
    unmark(*v);
  }
  for (std::string& v : raw.run_args) unmark(v);
  for (std::string& v : raw.daemonize_args) unmark(v);
}

std::optional<Refusal> check_repeats(const CLI::App& command) {
  for (const CLI::Option* opt : command.get_options()) {
    if (opt->nonpositional() && opt->count() > 1) {
      return Refusal{&command, "the argument '" + opt->get_name() +
                                   "' cannot be used multiple times"};
    }
  }
  return std::nullopt;
}

// A decimal integer with an optional sign.
std::optional<std::int64_t> parse_integer(std::string_view text, std::int64_t min,
                                          std::int64_t max) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  auto magnitude = platform::parse_decimal_u64(text);
  if (!magnitude || *magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  auto value = static_cast<std::int64_t>(*magnitude);
  if (negative) value = -value;
  if (value < min || value > max) return std::nullopt;
  return value;
}

class Converter {
 public:
  explicit Converter(const CLI::App& command) : command_(command) {}

  std::optional<Refusal> refusal() const { return refusal_; }

  std::string text(const std::string& value, std::string_view display) {
    if (!platform::is_valid_utf8(value)) {
      refuse("invalid UTF-8 was detected in the value of '" + std::string(display) + "'");
    }
    return value;
  }

  std::int64_t integer(const std::string& value, std::string_view display, std::int64_t min,
                       std::int64_t max) {
    auto n = parse_integer(value, min, max);
    if (!n) {
      refuse(platform::strprintf("invalid value '%s' for '%.*s': expected a decimal integer "
                                 "from %lld to %lld",
                                 value.c_str(), static_cast<int>(display.size()), display.data(),
                                 static_cast<long long>(min), static_cast<long long>(max)));
      return 0;
    }
    return *n;
  }

  bool given(std::string_view name) const {
    const CLI::Option* opt = command_.get_option_no_throw(std::string(name));
    return opt != nullptr && opt->count() > 0;
  }

 private:
  void refuse(std::string message) {
    if (!refusal_) refusal_ = Refusal{&command_, std::move(message)};
  }

  const CLI::App& command_;
  std::optional<Refusal> refusal_;
};

ToolCommand convert(const std::string& name, Converter& c, const RawValues& raw) {
  if (name == "copy") {
    CommandCopy cmd;
    cmd.source = raw.copy_source;
    cmd.dest = raw.copy_dest;
    if (c.given("--backup-dir")) cmd.backup_dir = raw.copy_backup_dir;
    cmd.rootfs_name = c.text(raw.copy_rootfs_name, "--rootfs-name");
    cmd.remove_list_name = c.text(raw.copy_remove_list_name, "--remove-list-name");
    return cmd;
  }
  if (name == "wfi") return CommandWfi{c.text(raw.wfi_pin, "PIN")};
  if (name == "run-and-watch") {
    CommandRunAndWatch cmd;
    if (c.given(kOomOption)) {
      cmd.oom_score_adj =
          static_cast<int>(c.integer(raw.oom_score_adj, "--oom-score-adj", -1000, 1000));
    }
    cmd.executable = raw.executable;
    cmd.args = raw.run_args;
    return cmd;
  }
  if (name == "netcat") {
    CommandNetcat cmd;
    cmd.host = c.text(raw.host, "HOST");
    cmd.port = static_cast<std::uint16_t>(c.integer(raw.port, "PORT", 0, 65535));
    cmd.shutdown_network_socket = raw.shutdown_network_socket;
    if (c.given("-w")) {
      cmd.timeout = static_cast<std::uint32_t>(c.integer(raw.timeout, "-w", 0, UINT32_MAX));
    }
    return cmd;
  }
  if (name == "daemonize") return CommandDaemonize{raw.bin, raw.daemonize_args};
  if (name == "create-stock-conf") return CommandCreateStockConf{raw.stock_config_path};
  if (name == "create-factory-conf") return CommandCreateFactoryConf{raw.factory_config_path};
  return CommandPrintEnv{raw.env_factory_config_path, c.text(raw.env_name, "NAME")};
}

std::variant<Args, CliExit> help_subcommand(const CLI::App& top, const CLI::App& help,
                                            const std::string& topic) {
  if (help.get_option_no_throw("SUBCOMMAND")->count() == 0) return help_of(top, top, 0, false);
  for (const CLI::App* sub : top.get_subcommands({})) {
    if (sub->get_name() == topic) return help_of(top, *sub, 0, false);
  }
  return usage_error(top, Refusal{&help, "unrecognized subcommand '" + topic + "'"});
}

std::variant<Args, CliExit> to_args(const CLI::App& top, const RawValues& raw) {
  auto chosen = top.get_subcommands();
  if (chosen.size() != 1) return usage_error(top, Refusal{&top, "a subcommand is required"});
  const CLI::App& command = *chosen.front();
  if (auto r = check_repeats(top)) return usage_error(top, *r);
  if (auto r = check_repeats(command)) return usage_error(top, *r);
  if (command.get_name() == kHelpSubcommand) return help_subcommand(top, command, raw.help_topic);

  Converter converter(command);
  Args args;
  args.log_to_file = raw.log_to_file;
  args.verbose = raw.verbose;
  args.quiet = raw.quiet;
  args.command = convert(command.get_name(), converter, raw);
  if (auto r = converter.refusal()) return usage_error(top, *r);
  return args;
}

}  // namespace

std::variant<Args, CliExit> parse_command_line(const std::vector<std::string>& argv) {
  RawValues raw;
  auto app = build_cli_command(raw);
  app->name(program_name(argv));
  if (argv.size() <= 1) return help_of(*app, *app, 2, true);

  std::vector<std::string> args(argv.begin() + 1, argv.end());
  auto prepared = prepare_arguments(*app, args);
  if (auto* r = std::get_if<Refusal>(&prepared)) return usage_error(*app, *r);
  try {
    auto& forward = std::get<std::vector<std::string>>(prepared);
    std::vector<std::string> reversed(forward.rbegin(), forward.rend());
    app->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    CliExit exit;
    exit.out = app->help();
    return exit;
  } catch (const CLI::ParseError& e) {
    auto chosen = app->get_subcommands();
    const CLI::App* command = chosen.empty() ? app.get() : chosen.front();
    return usage_error(*app, Refusal{command, without_marks(e.what())});
  }
  unmark_values(raw);
  return to_args(*app, raw);
}

}  // namespace orv_tools
