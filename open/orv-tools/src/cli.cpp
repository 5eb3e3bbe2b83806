// The orv-tools command line: its options and positionals as named constants and one row per
// subcommand that lists them and reads them into the subcommand's record.
#include "open/orv-tools/src/cli.hpp"

#include <cstdint>
#include <expected>
#include <string_view>

#include "platform/cli/parse.hpp"
#include "platform/core/text.hpp"

// The option rows name only the fields they set; g++ 12 reports the others, which keep their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orv_tools {

namespace {

using platform::cli::Extraction;
using platform::cli::Kind;
using platform::cli::Opt;
using Row = platform::cli::Row<ToolCommand>;

// Global flags, read in parse_command_line for every subcommand; the row for each subcommand never
// lists them.
constexpr Opt kLogToFile{"-l,--log-to-file", nullptr, Kind::Flag, "Log to file"};
constexpr Opt kVerbose{"-v,--verbose", nullptr, Kind::Flag, "Increases log level to DEBUG"};
constexpr Opt kQuiet{"-q,--quiet", nullptr, Kind::Flag, "Turns off all logging"};

// A required positional is named by its NAME field; the option constructor leaves the other fields
// at their defaults.
constexpr Opt kSource{.name = "SOURCE", .kind = Kind::Positional, .required = true};
constexpr Opt kDest{.name = "DEST", .kind = Kind::Positional, .required = true};
constexpr Opt kBackupDir{"--backup-dir", "BACKUP_DIR", Kind::Value};
// The fifth field, "rootfs" here and "remove.list" below, is what text_or_default hands to
// CommandCopy when the option is not given.
constexpr Opt kRootfsName{"--rootfs-name", "ROOTFS_NAME", Kind::Value, "", "rootfs"};
constexpr Opt kRemoveListName{"--remove-list-name", "REMOVE_LIST_NAME", Kind::Value, "",
                              "remove.list"};
constexpr Opt kPin{.name = "PIN", .kind = Kind::Positional, .required = true};
// This is the only option with dash_value set, and its range runs down to -1000.
constexpr Opt kOomScoreAdj{.name = "--oom-score-adj",
                           .value_name = "OOM_SCORE_ADJ",
                           .kind = Kind::Value,
                           .help = "Set OOM score adjustment for the child process (-1000 to 1000)",
                           .dash_value = true};
constexpr Opt kExecutable{.name = "EXECUTABLE", .kind = Kind::Positional, .required = true};
constexpr Opt kArgs{.name = "ARGS", .kind = Kind::Trailing};
constexpr Opt kHost{.name = "HOST", .kind = Kind::Positional, .required = true};
constexpr Opt kPort{.name = "PORT", .kind = Kind::Positional, .required = true};
// A flag reads as a bool through x.flag, and false means it was absent.
constexpr Opt kShutdown{"-N", nullptr, Kind::Flag,
                        "Shutdown(2) the network socket after EOF on the input"};
constexpr Opt kTimeout{
    "-w", "TIMEOUT", Kind::Value,
    "Connections which cannot be established or are idle timeout after timeout seconds"};
constexpr Opt kBin{.name = "BIN", .kind = Kind::Positional, .required = true};
// kStockConfigPath and kFactoryConfigPath share the name -o. They can do so because each belongs
// to a different subcommand row.
constexpr Opt kStockConfigPath{.name = "-o",
                               .value_name = "STOCK_CONFIG_PATH",
                               .kind = Kind::Value,
                               .help =
                                   "The output path with a configuration file with stock "
                                   "settings (usually /tmp/stock_config.json)",
                               .required = true};
constexpr Opt kFactoryConfigPath{.name = "-o",
                                 .value_name = "FACTORY_CONFIG_PATH",
                                 .kind = Kind::Value,
                                 .help =
                                     "The output path with a configuration file with factory "
                                     "settings (usually /tmp/orv_factory.json)",
                                 .required = true};
// This is required like the two -o options, so the value_or("") in their extractors only covers an
// absent value.
constexpr Opt kFactoryConfig{.name = "--factory-config",
                             .value_name = "FACTORY_CONFIG_PATH",
                             .kind = Kind::Value,
                             .help =
                                 "The input path with a configuration file with factory "
                                 "settings (usually /tmp/orv_factory.json)",
                             .required = true};
constexpr Opt kName{.name = "NAME",
                    .kind = Kind::Positional,
                    .help =
                        "The name of the variable located in env section of the factory "
                        "configuration file",
                    .required = true};

// A decimal integer with an optional sign, in [min, max]; never octal or hexadecimal.
template <std::int64_t kMin, std::int64_t kMax>
std::expected<std::int64_t, std::string> integer(std::string_view text) {
  // The sign is taken off first, so that only the digits go to parse_decimal_u64, which reads an
  // unsigned magnitude.
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  auto magnitude = platform::parse_decimal_u64(text);
  // A magnitude above INT64_MAX is refused before the cast, so the cast cannot wrap, and negating
  // anything at or below INT64_MAX cannot overflow. For "-1000": the magnitude is 1000, the value
  // is -1000, and it lies in [-1000, 1000], so it is returned.
  if (magnitude && *magnitude <= static_cast<std::uint64_t>(INT64_MAX)) {
    auto value = static_cast<std::int64_t>(*magnitude);
    if (negative) value = -value;
    if (value >= kMin && value <= kMax) return value;
  }
  // The message gives the bounds from the template, for example "from 0 to 65535" for a port.
  return std::unexpected(platform::strprintf("expected a decimal integer from %lld to %lld",
                                             static_cast<long long>(kMin),
                                             static_cast<long long>(kMax)));
}

// The cast loses nothing where it is used here, because integer has already kept each value inside
// the target type's range, such as [0, 65535] for uint16_t.
template <class T>
std::optional<T> narrowed(std::optional<std::int64_t> n) {
  if (!n) return std::nullopt;
  return static_cast<T>(*n);
}

// An absent value becomes the empty string.
std::string given(std::optional<std::string> value) { return value.value_or(""); }

// The subcommands, in the order of `ToolCommand`.

constexpr const Opt* kCopyOpts[] = {&kSource, &kDest, &kBackupDir, &kRootfsName, &kRemoveListName};
// Each row pairs the subcommand's name, help and option list with a lambda that reads those
// options from the Extraction into the subcommand's record.
constexpr Row kCopy{{"copy", "", kCopyOpts}, [](Extraction& x) -> ToolCommand {
                      return CommandCopy{.source = given(x.raw(kSource)),
                                         .dest = given(x.raw(kDest)),
                                         .backup_dir = x.path(kBackupDir),
                                         .rootfs_name = x.text_or_default(kRootfsName),
                                         .remove_list_name = x.text_or_default(kRemoveListName)};
                    }};

constexpr const Opt* kWfiOpts[] = {&kPin};
// The pin is read with text rather than raw, the reader the copy row uses for its paths.
constexpr Row kWfi{{"wfi", "Start waiting for the interrupt", kWfiOpts},
                   [](Extraction& x) -> ToolCommand { return CommandWfi{given(x.text(kPin))}; }};

constexpr const Opt* kRunAndWatchOpts[] = {&kOomScoreAdj, &kExecutable, &kArgs};
constexpr Row kRunAndWatch{
    {"run-and-watch", "Run and Watch for process", kRunAndWatchOpts},
    [](Extraction& x) -> ToolCommand {
      // oom_score_adj stays an empty optional when the option is missing. args collects every
      // trailing word after EXECUTABLE.
      return CommandRunAndWatch{
          .oom_score_adj = narrowed<int>(x.checked_bytes(kOomScoreAdj, integer<-1000, 1000>)),
          .executable = given(x.raw(kExecutable)),
          .args = x.raws(kArgs)};
    }};

constexpr const Opt* kNetcatOpts[] = {&kHost, &kPort, &kShutdown, &kTimeout};
constexpr Row kNetcat{
    {"netcat", "TCP/IP swiss army knife", kNetcatOpts}, [](Extraction& x) -> ToolCommand {
      // A port that is absent or rejected becomes 0, while timeout stays optional. The range 0 to
      // UINT32_MAX fits in int64_t, so integer can check it.
      return CommandNetcat{
          .host = given(x.text(kHost)),
          .port = narrowed<std::uint16_t>(x.checked_bytes(kPort, integer<0, 65535>)).value_or(0),
          .shutdown_network_socket = x.flag(kShutdown),
          .timeout = narrowed<std::uint32_t>(x.checked_bytes(kTimeout, integer<0, UINT32_MAX>))};
    }};

constexpr const Opt* kDaemonizeOpts[] = {&kBin, &kArgs};
constexpr Row kDaemonize{
    {"daemonize", "Daemonize command to run process as background and detached from parent",
     kDaemonizeOpts},
    [](Extraction& x) -> ToolCommand {
      // The designated fields are not named here, so the values fill CommandDaemonize in
      // declaration order: BIN first, then the trailing words.
      return CommandDaemonize{given(x.raw(kBin)), x.raws(kArgs)};
    }};

constexpr const Opt* kCreateStockConfOpts[] = {&kStockConfigPath};
constexpr Row kCreateStockConf{
    {"create-stock-conf", "Create stock configuration from antminer stock configuration",
     kCreateStockConfOpts},
    [](Extraction& x) -> ToolCommand {
      // The path reader yields an optional, and value_or("") turns it into the plain string the
      // record holds.
      return CommandCreateStockConf{x.path(kStockConfigPath).value_or("")};
    }};

constexpr const Opt* kCreateFactoryConfOpts[] = {&kFactoryConfigPath};
constexpr Row kCreateFactoryConf{
    {"create-factory-conf", "Create factory configuration from stock configuration",
     kCreateFactoryConfOpts},
    [](Extraction& x) -> ToolCommand {
      return CommandCreateFactoryConf{x.path(kFactoryConfigPath).value_or("")};
    }};

constexpr const Opt* kPrintEnvOpts[] = {&kFactoryConfig, &kName};
constexpr Row kPrintEnv{
    {"print-env",
     "Prints environmental variables from a special configuration file with factory settings",
     kPrintEnvOpts},
    [](Extraction& x) -> ToolCommand {
      // The config path and the variable name are read in the order the record declares them.
      return CommandPrintEnv{x.path(kFactoryConfig).value_or(""), given(x.text(kName))};
    }};

// The order must match the alternatives of ToolCommand, because the index that parse returns picks
// the row here and its extract builds that alternative.
constexpr const Row* kRows[] = {
    &kCopy,    &kWfi, &kRunAndWatch, &kNetcat, &kDaemonize, &kCreateStockConf, &kCreateFactoryConf,
    &kPrintEnv};
// The table of commands is built at compile time from the same rows, so the parser's indices and
// kRows stay aligned.
constexpr auto kCommands = platform::cli::commands_of(kRows);
constexpr const Opt* kGlobals[] = {&kLogToFile, &kVerbose, &kQuiet};

// This is the whole program description that parse consumes: its name, empty help, the global
// flags, the command table and parsing options.
constexpr platform::cli::Program kProgram{
    "orv",
    "",
    kGlobals,
    kCommands,
    {.dash_is_option = true, .parser_reports_missing = true, .invoked_name = true}};

}  // namespace

std::variant<Args, CliExit> parse_command_line(const std::vector<std::string>& argv) {
  auto parsed = platform::cli::parse(kProgram, argv);
  // When parse ends the run itself, with help or a usage error, that exit goes back unchanged.
  if (auto* exit = std::get_if<CliExit>(&parsed)) return *exit;
  // index is the position of the chosen subcommand in kRows, and values holds every option and
  // positional that was read.
  auto& [index, values] = std::get<platform::cli::Parsed>(parsed);
  Args args{.log_to_file = values.flag(kLogToFile),
            .verbose = values.flag(kVerbose),
            .quiet = values.flag(kQuiet),
            .command = kRows[index]->extract(values)};
  // The exit is consulted only after the global flags and the row's extract have read their
  // values, so when it yields one, that exit is returned in place of the assembled args.
  if (auto exit = values.refusal()) return *exit;
  return args;
}

}  // namespace orv_tools
