// The declaration of the tep-nix-cli command line and its parse. The parser library is used
// only in this file. It matches options to subcommands and renders help and usage; every value
// is taken as typed and checked here afterwards, because the library reads "010" and "0x10" as
// numbers, lets a value-taking option swallow the next option and lets flags take values.
#include "tep-nix/src/bin/cli/cli.hpp"

#include <CLI/CLI.hpp>
#include <map>
#include <optional>
#include <string_view>

#include "platform/core/text.hpp"
#include "tep-nix/src/bin/cli/value_checks.hpp"

namespace tep_nix::cli {

namespace {

// ---------------------------------------------------------------------------------------------
// The definition.

enum class Kind {
  Path,        // any bytes
  Text,        // UTF-8 text
  Flag,        // no value
  Texts,       // repeatable text, one value per occurrence
  Counts,      // repeatable count
  Url,         // text after the URL check under the option's name
  Firmware,    // firmware version
  Base,        // BaseSelector
  Generation,  // GenerationSelector
  Count,       // unsigned 32-bit
  Priority,    // 0..4294967295 from a signed parse
  LogFormat,   // ProgressFormat
  ListFormat,  // ListFormat
  Positional,  // a path given without an option name
};

struct Opt {
  const char* field;
  const char* name;  // "--profile-dir", or the value name of a positional
  const char* value_name;
  Kind kind;
  const char* default_text;  // shown in the help; applied by the extraction
  bool required;
  const char* help;
};

struct Relation {
  bool needs;  // else: conflicts
  const char* a;
  const char* b;
};

struct Sub {
  const char* name;
  const char* about;
  const char* long_about;  // shown by --help in place of the about text
  std::vector<Opt> opts;
  std::vector<Relation> relations;
  // Exactly one of these two options (a required group that admits one member).
  const char* one_of[2] = {nullptr, nullptr};
};

constexpr const char* kProfileDirHelp = "Directory for the profile generations";
constexpr const char* kHooksDirHelp =
    "Name of the hooks directory inside the profile (default: \"hooks\")";
constexpr const char* kHooksOverrideHelp =
    "Override path for hook executables (for cross-compilation bootstrap)";
constexpr const char* kNoActivateHelp =
    "Build the generation but do not create/update the `current` symlink. Activation is the "
    "default";
constexpr const char* kIndexHelp = "Path to nix-package-index.v1.json";
constexpr const char* kSystemPackageHelp =
    "Package name to record as `installed_by: system` in the minted manifest (repeatable). A "
    "system package missing from every index aborts later upgrades; all other packages are "
    "recorded as user-installed";
constexpr const char* kBaseHelp =
    "Base generation to diff against: `current` (default), `latest`, or a positive integer "
    "generation number";
constexpr const char* kFallbackHelp =
    "Read-only fallback used when the server registry file does not exist (default: the "
    "--servers-config path + \".default\")";
constexpr const char* kDataPartitionHelp = "Data partition device to format and mount when needed";

std::vector<Opt> profile_common_args() {
  return {
      {"profile_dir", "--profile-dir", "PROFILE_DIR", Kind::Path, kDefaultProfileDir, false,
       kProfileDirHelp},
      {"hooks_dir", "--hooks-dir", "HOOKS_DIR", Kind::Text, "hooks", false, kHooksDirHelp},
      {"hooks_override_path", "--hooks-override-path", "HOOKS_OVERRIDE_PATH", Kind::Path, nullptr,
       false, kHooksOverrideHelp},
      {"no_activate", "--no-activate", nullptr, Kind::Flag, nullptr, false, kNoActivateHelp},
  };
}

// The ProfileCommonArgs options go after the subcommand's own.
std::vector<Opt> with_common(std::vector<Opt> own) {
  for (Opt& o : profile_common_args()) own.push_back(o);
  return own;
}

std::vector<Sub> subcommand_table() {
  std::vector<Sub> subs;
  subs.push_back(
      {"build-profile",
       "Build a profile from an index JSON file",
       nullptr,
       {
           {"index", "--index", "INDEX", Kind::Path, nullptr, true, kIndexHelp},
           {"system_packages", "--system-package", "SYSTEM_PACKAGES", Kind::Texts, nullptr, true,
            kSystemPackageHelp},
           {"profile_dir", "--profile-dir", "PROFILE_DIR", Kind::Path, nullptr, true,
            kProfileDirHelp},
           {"hooks_dir", "--hooks-dir", "HOOKS_DIR", Kind::Text, "hooks", false, kHooksDirHelp},
           {"hooks_override_path", "--hooks-override-path", "HOOKS_OVERRIDE_PATH", Kind::Path,
            nullptr, false, kHooksOverrideHelp},
           {"no_activate", "--no-activate", nullptr, Kind::Flag, nullptr, false, kNoActivateHelp},
       },
       {}});
  subs.push_back(
      {"add-packages",
       "Add one or more local packages to a profile",
       nullptr,
       with_common({
           {"name", "--name", "NAME", Kind::Texts, nullptr, false,
            "Package name (repeatable, positionally paired with --version and --store-path)"},
           {"version", "--version", "VERSION", Kind::Texts, nullptr, false,
            "Package version (repeatable, positionally paired with --name and --store-path)"},
           {"store_path", "--store-path", "STORE_PATH", Kind::Texts, nullptr, false,
            "Nix store path (repeatable, positionally paired with --name and --version)"},
           {"base", "--base", "BASE", Kind::Base, "current", false, kBaseHelp},
       }),
       {}});
  subs.push_back(
      {"remove-packages",
       "Remove packages from a profile",
       nullptr,
       with_common({
           {"names", "--name", "NAMES", Kind::Texts, nullptr, true, "Package names to remove"},
           {"base", "--base", "BASE", Kind::Base, "current", false, kBaseHelp},
       }),
       {}});
  subs.push_back({"reset-profile",
                  "Reset profile from an index JSON (no manifest merging)",
                  nullptr,
                  with_common({
                      {"index", "--index", "INDEX", Kind::Path, nullptr, true, kIndexHelp},
                      {"system_packages", "--system-package", "SYSTEM_PACKAGES", Kind::Texts,
                       nullptr, true, kSystemPackageHelp},
                  }),
                  {}});
  subs.push_back(
      {"upgrade",
       "Upgrade installed packages against the configured indexes",
       nullptr,
       with_common({
           {"servers_config", "--servers-config", "SERVERS_CONFIG", Kind::Path, nullptr, false,
            "Path to the server registry (default: /etc/nix-upgrade/servers.json)"},
           {"indexes", "--index", "INDEXES", Kind::Texts, nullptr, false,
            "Ad-hoc index reference (repeatable), optionally `ID=`-prefixed (e.g. "
            "`forge=https://\xe2\x80\xa6`): an http(s) base URL, or a `file://` path to an index "
            "JSON. The id attributes installed packages (default `custom-<n>`). Highest "
            "precedence; a fetch failure aborts the run"},
           {"only_indexes", "--only-indexes", nullptr, Kind::Flag, nullptr, false,
            "Resolve exclusively against the --index references; do not read or consult the "
            "server registry"},
           {"default_servers_config", "--default-servers-config", "DEFAULT_SERVERS_CONFIG",
            Kind::Path, nullptr, false, kFallbackHelp},
           {"base", "--base", "BASE", Kind::Base, "current", false, kBaseHelp},
           {"firmware", "--firmware", "FIRMWARE", Kind::Firmware, nullptr, false,
            "Firmware version that scopes feed-entry selection. Defaults to the contents of "
            "/etc/orv_version when registry resolution encounters a feed-linked server; required "
            "together with --next-boot"},
           {"next_boot", "--next-boot", nullptr, Kind::Flag, nullptr, false,
            "Build the new generation but defer activation to the next boot: write the "
            "`next.<ORV_VERSION>` marker for the version supplied by --firmware instead of "
            "swapping `current`"},
           {"install", "--install", "INSTALL", Kind::Texts, nullptr, false,
            "Package name to install during this upgrade (repeatable). Resolved against the "
            "same indexes as the upgrade"},
           {"install_from", "--install-from", "INSTALL_FROM", Kind::Path, nullptr, false,
            "Read additional install package names from a pending-install handoff file (JSON "
            "`{\"install\": [..]}`), merged with --install"},
       }),
       {
           {true, "only_indexes", "indexes"},
           {false, "only_indexes", "servers_config"},
           {false, "default_servers_config", "only_indexes"},
           {true, "next_boot", "firmware"},
           {false, "next_boot", "no_activate"},
       }});
  subs.push_back(
      {"init",
       "Initialize the Nix store from the configured factory tarball",
       nullptr,
       {
           {"servers_config", "--servers-config", "SERVERS_CONFIG", Kind::Path,
            "/etc/nix-upgrade/servers.json", false, "Path to the server registry"},
           {"default_servers_config", "--default-servers-config", "DEFAULT_SERVERS_CONFIG",
            Kind::Path, nullptr, false, kFallbackHelp},
           {"data_partition", "--data-partition", "DATA_PARTITION", Kind::Path, "/dev/mmcblk0p4",
            false, kDataPartitionHelp},
           {"data_dir", "--data-dir", "DATA_DIR", Kind::Path, "/mnt/data", false,
            "Data partition mount point and staged extraction root"},
           {"firmware", "--firmware", "FIRMWARE", Kind::Firmware, nullptr, false,
            "Firmware version used to select the package-feed entry. Defaults to the contents of "
            "/etc/orv_version"},
           {"download_dir", "--download-dir", "DOWNLOAD_DIR", Kind::Path, "/mnt/data", false,
            "Directory for the downloaded factory tarball"},
           {"wipe", "--wipe", nullptr, Kind::Flag, nullptr, false,
            "Replace an existing promoted store at <data-dir>/nix. The store is demoted after "
            "the downloaded tarball's signature is verified but before it is extracted: an init "
            "that fails during extraction leaves the device uninitialized, not on the old store"},
           {"no_verify_signature", "--no-verify-signature", nullptr, Kind::Flag, nullptr, false,
            "Skip Ed25519 signature verification of the downloaded init tarball (development "
            "escape hatch; verification against the factory entry's known_public_key is on by "
            "default)"},
           {"tarball", "--tarball", "TARBALL", Kind::Path, nullptr, false,
            "Local factory tarball: skip the feed fetch and download and extract this file "
            "instead. The file is kept after extraction. Requires --profile-path"},
           {"profile_path", "--profile-path", "PROFILE_PATH", Kind::Path, nullptr, false,
            "Profile path the tarball's pre-built generation was created for (the network path "
            "reads it from the feed entry)"},
       },
       {
           {true, "tarball", "profile_path"},
           {true, "profile_path", "tarball"},
           {false, "tarball", "servers_config"},
           {false, "tarball", "default_servers_config"},
           {false, "tarball", "firmware"},
           {false, "tarball", "download_dir"},
           {false, "tarball", "no_verify_signature"},
       }});
  subs.push_back({"prepare-data-partition",
                  "Fsck, format, and mount the data partition when needed",
                  nullptr,
                  {
                      {"data_partition", "--data-partition", "DATA_PARTITION", Kind::Path,
                       "/dev/mmcblk0p4", false, kDataPartitionHelp},
                      {"data_dir", "--data-dir", "DATA_DIR", Kind::Path, "/mnt/data", false,
                       "Data partition mount point"},
                  },
                  {}});
  subs.push_back({"is-initialized",
                  "Check whether the promoted Nix store exists and is mounted at the Nix store "
                  "mount point",
                  nullptr,
                  {
                      {"data_dir", "--data-dir", "DATA_DIR", Kind::Path, "/mnt/data", false,
                       "Data partition mount point"},
                      {"nix_dir", "--nix-dir", "NIX_DIR", Kind::Path, "/nix", false,
                       "Nix store mount point the promoted store must be bound to"},
                  },
                  {}});
  subs.push_back(
      {"gc",
       "Prune old profile generations, then collect store garbage",
       nullptr,
       {
           {"gc_config", "--gc-config", "GC_CONFIG", Kind::Path, nullptr, false,
            "Path to the GC config (default: /etc/nix-upgrade/gc.json). Falls back to built-in "
            "defaults when the file is absent"},
           {"profile_dir", "--profile-dir", "PROFILE_DIR", Kind::Path, kDefaultProfileDir, false,
            kProfileDirHelp},
           {"keep_generations", "--keep-generations", "KEEP_GENERATIONS", Kind::Count, nullptr,
            false, "Override the number of most-recent generations to keep"},
           {"keep_days", "--keep-days", "KEEP_DAYS", Kind::Count, nullptr, false,
            "Override the age cutoff: keep generations newer than this many days"},
           {"protected_generations", "--protected-generation", "PROTECTED_GENERATIONS",
            Kind::Counts, nullptr, false,
            "Generation number to protect (repeatable). A non-empty list replaces the configured "
            "`protected_generations`"},
       },
       {}});
  subs.push_back(
      {"mount",
       "Bind-mount the persistent Nix store into `/nix`",
       nullptr,
       {
           {"source", "--source", "SOURCE", Kind::Path, "/mnt/data/nix", false,
            "Source directory (the persistent Nix store)"},
           {"target", "--target", "TARGET", Kind::Path, "/nix", false, "Target mount point"},
       },
       {}});
  subs.push_back(
      {"activate",
       "Activate a profile generation",
       "Activate a profile generation.\n\nDefault target is `--generation current`. A failed "
       "activation of a non-current generation reverts to the current one.",
       {
           {"profile_dir", "--profile-dir", "PROFILE_DIR", Kind::Path, kDefaultProfileDir, false,
            "Profile-generation directory"},
           {"generation", "--generation", "GENERATION", Kind::Generation, nullptr, false,
            "Which generation to activate: `current` (default), `latest`, `next` (consume the "
            "staged next profile), or a positive integer generation number"},
           {"orv_version_file", "--orv-version-file", "ORV_VERSION_FILE", Kind::Path,
            "/etc/orv_version", false,
            "File containing the running ORV version; selects the `next.<version>` marker for "
            "`--generation next`"},
       },
       {}});
  subs.push_back(
      {"list-packages",
       "List packages installed in the current profile",
       nullptr,
       {
           {"profile_dir", "--profile-dir", "PROFILE_DIR", Kind::Path, nullptr, false,
            kProfileDirHelp},
           {"format", "--format", "FORMAT", Kind::ListFormat, "human", false, "Output format"},
       },
       {}});
  Sub reg{
      "register-server",
      "Register a package server, optionally with its binary-cache substituter",
      "Register a package server, optionally with its binary-cache substituter.\n\nInserts (or "
      "replaces by `id`) a server entry in `servers.json`; when the --cache-url/--cache-public-key "
      "pair is given, also appends the substituter plus its trusted key to `nix.conf`. Points a "
      "device at a developer machine for the upgrade test harness.",
      {
          {"servers_config", "--servers-config", "SERVERS_CONFIG", Kind::Path,
           "/etc/nix-upgrade/servers.json", false, "Path to the server registry"},
          {"nix_conf", "--nix-conf", "NIX_CONF", Kind::Path, "/etc/nix/nix.conf", false,
           "Path to the Nix configuration file"},
          {"id", "--id", "ID", Kind::Text, nullptr, true,
           "Unique server id; an existing entry with this id is replaced"},
          {"feed_url", "--feed-url", "FEED_URL", Kind::Url, nullptr, false,
           "Exact URL of the server's package feed document; exactly one of "
           "--feed-url/--index-url must be given"},
          {"index_url", "--index-url", "INDEX_URL", Kind::Url, nullptr, false,
           "Exact URL of the server's package index document; exactly one of "
           "--feed-url/--index-url must be given"},
          {"factory_base_url", "--factory-base-url", "FACTORY_BASE_URL", Kind::Url, nullptr, false,
           "Base URL recorded on the factory entry when this registration bootstraps the registry "
           "or re-registers the bootstrapped factory id"},
          {"index_public_key", "--index-public-key", "INDEX_PUBLIC_KEY", Kind::Text, nullptr, true,
           "Public key stored for future index verification; the device does not currently "
           "verify fetched indexes against it"},
          {"cache_url", "--cache-url", "CACHE_URL", Kind::Text, nullptr, false,
           "URL of the binary-cache substituter. Optional as a pair with --cache-public-key; when "
           "absent, nix.conf is left untouched"},
          {"cache_public_key", "--cache-public-key", "CACHE_PUBLIC_KEY", Kind::Text, nullptr, false,
           "Public key that signs the substituter's NARs"},
          {"priority", "--priority", "PRIORITY", Kind::Priority, "50", false,
           "Resolution priority for the server entry"},
          {"optional", "--optional", nullptr, Kind::Flag, nullptr, false,
           "Mark the server optional: a failed index fetch degrades to a warning instead of "
           "aborting the merge. Servers are required by default"},
          {"exclusive", "--exclusive", nullptr, Kind::Flag, nullptr, false,
           "Disable every other registered server so this one alone resolves upgrades. Priority "
           "cannot substitute: resolution ranks a candidate's version above its server's "
           "priority. The factory entry is left alone"},
      },
      {
          {true, "cache_url", "cache_public_key"},
          {true, "cache_public_key", "cache_url"},
      },
      {"feed_url", "index_url"}};
  subs.push_back(std::move(reg));
  subs.push_back(
      {"clear-servers",
       "Remove every package server entry from the server registry. The factory entry "
       "and nix.conf are left untouched",
       nullptr,
       {
           {"servers_config", "--servers-config", "SERVERS_CONFIG", Kind::Path,
            "/etc/nix-upgrade/servers.json", false, "Path to the runtime server registry"},
           {"default_servers_config", "--default-servers-config", "DEFAULT_SERVERS_CONFIG",
            Kind::Path, nullptr, false, kFallbackHelp},
       },
       {}});
  subs.push_back(
      {"sign-init-tarball",
       "Sign an init tarball for a package-feed entry (nix-style `name:base64` Ed25519 "
       "signature over the tarball's SHA-256)",
       nullptr,
       {
           {"secret_key", "--secret-key", "SECRET_KEY", Kind::Path, nullptr, true,
            "Secret key file in `nix key generate-secret` format (`name:base64(seed "
            "\xe2\x80\x96 public key)`)"},
           {"tarball", "TARBALL", "TARBALL", Kind::Positional, nullptr, true, "Tarball to sign"},
       },
       {}});
  return subs;
}

constexpr const char* kHelpSubcommand = "help";
constexpr const char* kLogFormatOption = "--log-format";

const Opt kLogFormatOpt{"log_format",
                        kLogFormatOption,
                        "LOG_FORMAT",
                        Kind::LogFormat,
                        "human",
                        false,
                        "Progress output format on stderr (stdout is unchanged)"};

bool takes_value(Kind k) { return k != Kind::Flag; }
bool repeatable(Kind k) { return k == Kind::Texts || k == Kind::Counts; }

std::string display(const Opt& o) {
  if (o.kind == Kind::Positional) return std::string("<") + o.value_name + ">";
  if (!takes_value(o.kind)) return o.name;
  return std::string(o.name) + " <" + o.value_name + ">";
}

std::string possible_values_help(Kind k) {
  if (k == Kind::LogFormat) {
    return "\n[possible values: human: Throttled, human-readable lines; internal-json: "
           "Line-delimited JSON, one object per event, each prefixed `@tep `]";
  }
  if (k == Kind::ListFormat) {
    return "\n[possible values: human: Human-readable `name  version` table; json: "
           "Machine-readable JSON]";
  }
  return "";
}

const char* default_of(const Opt& o) {
  if (o.kind == Kind::LogFormat) return progress_format_default().c_str();
  if (o.kind == Kind::ListFormat) return list_format_default().c_str();
  if (o.kind == Kind::Priority) return default_priority_value().c_str();
  return o.default_text;
}

// ---------------------------------------------------------------------------------------------
// The parser's model of the definition.

// The values of every option as typed, by option name, in command-line order.
using RawValues = std::map<std::string, std::vector<std::string>>;

struct Parser {
  std::vector<Sub> subs = subcommand_table();
  std::unique_ptr<CLI::App> app;
  RawValues raw;
  std::map<std::string, CLI::App*> by_name;
};

void declare(CLI::App& app, const Opt& o, RawValues& raw) {
  std::string help = std::string(o.help) + possible_values_help(o.kind);
  CLI::Option* opt = nullptr;
  if (o.kind == Kind::Flag) {
    opt = app.add_flag(o.name)->description(help);
  } else {
    opt = app.add_option(o.name, raw[o.name], help)
              ->type_name(o.value_name)
              ->expected(1)
              ->allow_extra_args(false)
              ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    if (const char* d = default_of(o)) opt->default_str(d);
  }
  (void)opt;
}

void build(Parser& p) {
  p.app = std::make_unique<CLI::App>("Top-level CLI for tep-nix profile management", "tep-nix-cli");
  declare(*p.app, kLogFormatOpt, p.raw);
  for (const Sub& s : p.subs) {
    CLI::App* sub = p.app->add_subcommand(s.name, s.about);
    sub->fallthrough();
    for (const Opt& o : s.opts) declare(*sub, o, p.raw);
    p.by_name[s.name] = sub;
  }
  CLI::App* help = p.app->add_subcommand(kHelpSubcommand,
                                         "Print this message or the help of the given subcommand");
  help->add_option("SUBCOMMAND", p.raw["help SUBCOMMAND"])
      ->type_name("")
      ->expected(1)
      ->allow_extra_args(false);
  p.by_name[kHelpSubcommand] = help;
  p.app->require_subcommand(1);
}

// ---------------------------------------------------------------------------------------------
// Usage errors and help.

struct Refusal {
  const CLI::App* command;
  std::string message;
};

// Positional values reach the parser behind this mark, so that it never reads one as a
// subcommand name; the mark is taken off afterwards.
constexpr char kPositionalMark = '\x01';

std::string without_marks(std::string text) {
  std::erase(text, kPositionalMark);
  return text;
}

std::string command_path(const CLI::App& top, const CLI::App& command) {
  if (&command == &top) return top.get_name();
  return top.get_name() + " " + command.get_name();
}

CliExit usage_error(const CLI::App& top, const Refusal& r) {
  CliExit exit;
  exit.status = 2;
  exit.err = "error: " + platform::lossy_utf8(without_marks(r.message)) + "\n\n" +
             CLI::Formatter().make_usage(r.command, command_path(top, *r.command)) +
             "\nFor more information, try '--help'.\n";
  return exit;
}

const Sub* find_sub(const Parser& p, std::string_view name) {
  for (const Sub& s : p.subs) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

std::string help_text(const Parser& p, const CLI::App& command) {
  CLI::App& mutable_command = const_cast<CLI::App&>(command);
  const Sub* sub = find_sub(p, command.get_name());
  std::string about = command.get_description();
  if (sub != nullptr && sub->long_about != nullptr) mutable_command.description(sub->long_about);
  std::string text = p.app->get_formatter()->make_help(&command, command_path(*p.app, command),
                                                       CLI::AppFormatMode::Normal);
  mutable_command.description(about);
  return text;
}

CliExit help_exit(const Parser& p, const CLI::App& command, int status, bool on_stderr) {
  CliExit exit;
  exit.status = status;
  (on_stderr ? exit.err : exit.out) = help_text(p, command);
  return exit;
}

// ---------------------------------------------------------------------------------------------
// Preparing the arguments.

bool is_option_like(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

const Opt* find_opt(const Sub* sub, std::string_view name) {
  if (name == kLogFormatOption) return &kLogFormatOpt;
  if (sub == nullptr) return nullptr;
  for (const Opt& o : sub->opts) {
    if (o.kind != Kind::Positional && name == o.name) return &o;
  }
  return nullptr;
}

struct Prepared {
  std::vector<std::string> args;
  const Sub* sub = nullptr;
  bool help_subcommand = false;
};

// Marks positional values and refuses what the parser would take wrongly: a flag with a value,
// and an option whose value would be the next option.
std::variant<Prepared, Refusal> prepare(const Parser& p, const std::vector<std::string>& args) {
  Prepared out;
  const CLI::App* current = p.app.get();
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool have_command = out.sub != nullptr || out.help_subcommand;
    if (options_ended || !is_option_like(a)) {
      if (!have_command && !options_ended) {
        if (a == kHelpSubcommand) {
          out.help_subcommand = true;
        } else if ((out.sub = find_sub(p, a)) == nullptr) {
          return Refusal{p.app.get(), "unrecognized subcommand '" + a + "'"};
        }
        current = p.by_name.at(a);
        out.args.push_back(a);
      } else {
        out.args.push_back(kPositionalMark + a);
      }
      continue;
    }
    if (a == "--") {
      options_ended = true;
      out.args.push_back(a);
      continue;
    }
    out.args.push_back(a);
    if (!a.starts_with("--")) continue;  // -h, or an unknown option the parser reports
    auto eq = a.find('=');
    const Opt* o = find_opt(out.sub, std::string_view(a).substr(0, eq));
    if (o == nullptr) continue;
    if (!takes_value(o->kind) && eq != std::string::npos) {
      return Refusal{current, "unexpected value '" + a.substr(eq + 1) + "' for '" + o->name +
                                  "' found; no more were expected"};
    }
    if (takes_value(o->kind) && eq == std::string::npos && i + 1 < args.size()) {
      if (is_option_like(args[i + 1])) {
        return Refusal{current,
                       "a value is required for '" + display(*o) + "' but none was supplied"};
      }
      out.args.push_back(args[++i]);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Checks after the parse and the extraction into records.

class Extraction {
 public:
  Extraction(const CLI::App& command, const Sub& sub, RawValues& raw)
      : command_(command), sub_(sub), raw_(raw) {}

  std::optional<Refusal> refusal() const { return refusal_; }

  // Repeats, required options, the one-of group and the relations, in that order.
  void check_rules() {
    for (const Opt& o : sub_.opts) {
      if (!repeatable(o.kind) && count(o) > 1) {
        return refuse("the argument '" + display(o) + "' cannot be used multiple times");
      }
    }
    for (const Opt& o : sub_.opts) {
      if (o.required && count(o) == 0) {
        return refuse("the following required argument was not provided: " + display(o));
      }
    }
    if (sub_.one_of[0] != nullptr) {
      const Opt& a = by_field(sub_.one_of[0]);
      const Opt& b = by_field(sub_.one_of[1]);
      if (count(a) == 0 && count(b) == 0) {
        return refuse("one of '" + display(a) + "' or '" + display(b) + "' must be given");
      }
      if (count(a) > 0 && count(b) > 0) return conflict(a, b);
    }
    for (const Relation& r : sub_.relations) {
      const Opt& a = by_field(r.a);
      const Opt& b = by_field(r.b);
      if (count(a) == 0) continue;
      if (r.needs && count(b) == 0) {
        return refuse("the argument '" + display(a) + "' requires '" + display(b) + "'");
      }
      if (!r.needs && count(b) > 0) return conflict(a, b);
    }
  }

  bool given(const char* field) { return count(by_field(field)) > 0; }
  bool flag(const char* field) { return given(field); }

  std::optional<Path> path(const char* field) {
    const Opt& o = by_field(field);
    if (count(o) == 0) return std::nullopt;
    return Path(unmark(o, values(o).back()));
  }
  Path path_or_default(const char* field) {
    if (auto p = path(field)) return *p;
    return Path(by_field(field).default_text);
  }

  std::optional<std::string> text(const char* field) {
    const Opt& o = by_field(field);
    if (count(o) == 0) return std::nullopt;
    return utf8(o, values(o).back());
  }
  std::string text_or_default(const char* field) {
    if (auto t = text(field)) return *t;
    return by_field(field).default_text;
  }

  std::vector<std::string> texts(const char* field) {
    const Opt& o = by_field(field);
    std::vector<std::string> out;
    for (const std::string& v : values(o)) out.push_back(utf8(o, v));
    return out;
  }

  // A value checked by `check`, from the given text or the default text.
  template <class Check>
  auto checked(const char* field, Check check)
      -> std::optional<typename decltype(check(""))::value_type> {
    const Opt& o = by_field(field);
    if (count(o) == 0 && default_of(o) == nullptr) return std::nullopt;
    std::string value = count(o) > 0 ? utf8(o, values(o).back()) : std::string(default_of(o));
    return check_one(o, value, check);
  }

  template <class Check>
  auto checked_all(const char* field, Check check) {
    const Opt& o = by_field(field);
    std::vector<typename decltype(check(""))::value_type> out;
    for (const std::string& v : values(o)) {
      if (auto x = check_one(o, utf8(o, v), check)) out.push_back(*x);
    }
    return out;
  }

  ProfileCommonArgs common() {
    ProfileCommonArgs c;
    c.profile_dir = path_or_default("profile_dir");
    c.hooks_dir = text_or_default("hooks_dir");
    c.hooks_override_path = path("hooks_override_path");
    c.no_activate = flag("no_activate");
    return c;
  }

 private:
  const Opt& by_field(std::string_view field) const {
    for (const Opt& o : sub_.opts) {
      if (field == o.field) return o;
    }
    throw std::logic_error("BUG: unknown option field " + std::string(field));
  }

  std::size_t count(const Opt& o) const {
    const CLI::Option* opt = command_.get_option_no_throw(o.name);
    return opt == nullptr ? 0 : opt->count();
  }

  std::vector<std::string>& values(const Opt& o) { return raw_[o.name]; }

  // Only positional values carry the mark; an option's value is kept as typed, whatever its
  // first byte.
  static std::string unmark(const Opt& o, const std::string& v) {
    if (o.kind != Kind::Positional) return v;
    return !v.empty() && v[0] == kPositionalMark ? v.substr(1) : v;
  }

  std::string utf8(const Opt& o, const std::string& v) {
    std::string value = unmark(o, v);
    if (!platform::is_valid_utf8(value)) {
      refuse("invalid UTF-8 was detected in the value of '" + display(o) + "'");
    }
    return value;
  }

  template <class Check>
  auto check_one(const Opt& o, const std::string& value, Check check)
      -> std::optional<typename decltype(check(""))::value_type> {
    auto r = check(value);
    if (r) return *r;
    refuse("invalid value '" + value + "' for '" + display(o) + "': " + r.error());
    return std::nullopt;
  }

  void conflict(const Opt& a, const Opt& b) {
    refuse("the argument '" + display(a) + "' cannot be used with '" + display(b) + "'");
  }

  void refuse(std::string message) {
    if (!refusal_) refusal_ = Refusal{&command_, std::move(message)};
  }

  const CLI::App& command_;
  const Sub& sub_;
  RawValues& raw_;
  std::optional<Refusal> refusal_;
};

std::expected<ProgressFormat, std::string> parse_progress_format(std::string_view text) {
  if (text == "human") return ProgressFormat::Human;
  if (text == "internal-json") return ProgressFormat::InternalJson;
  return std::unexpected("possible values: human, internal-json");
}

std::expected<ListFormat, std::string> parse_list_format(std::string_view text) {
  if (text == "human") return ListFormat::Human;
  if (text == "json") return ListFormat::Json;
  return std::unexpected("possible values: human, json");
}

std::expected<BaseSelector, std::string> base_arg(std::string_view text) {
  auto r = parse_base_selector(text);
  if (!r) return std::unexpected(r.error().message());
  return *r;
}

std::expected<GenerationSelector, std::string> generation_arg(std::string_view text) {
  auto r = parse_generation_selector(text);
  if (!r) return std::unexpected(r.error().message());
  return *r;
}

template <class T>
T value_or(std::optional<T> v, T fallback) {
  return v ? std::move(*v) : std::move(fallback);
}

Commands extract(const std::string& name, Extraction& x) {
  if (name == "build-profile") {
    BuildProfile c;
    c.index = *x.path("index");
    c.system_packages = x.texts("system_packages");
    c.profile_dir = *x.path("profile_dir");
    c.hooks_dir = x.text_or_default("hooks_dir");
    c.hooks_override_path = x.path("hooks_override_path");
    c.no_activate = x.flag("no_activate");
    return c;
  }
  if (name == "add-packages") {
    AddPackages c;
    c.name = x.texts("name");
    c.version = x.texts("version");
    c.store_path = x.texts("store_path");
    c.base = value_or(x.checked("base", base_arg), BaseSelector::current());
    c.common = x.common();
    return c;
  }
  if (name == "remove-packages") {
    RemovePackages c;
    c.names = x.texts("names");
    c.base = value_or(x.checked("base", base_arg), BaseSelector::current());
    c.common = x.common();
    return c;
  }
  if (name == "reset-profile") {
    ResetProfile c;
    c.index = *x.path("index");
    c.system_packages = x.texts("system_packages");
    c.common = x.common();
    return c;
  }
  if (name == "upgrade") {
    Upgrade c;
    c.servers_config = x.path("servers_config");
    c.indexes = x.texts("indexes");
    c.only_indexes = x.flag("only_indexes");
    c.default_servers_config = x.path("default_servers_config");
    c.base = value_or(x.checked("base", base_arg), BaseSelector::current());
    c.firmware = x.checked("firmware", parse_firmware_version_arg);
    c.next_boot = x.flag("next_boot");
    c.install = x.texts("install");
    c.install_from = x.path("install_from");
    c.common = x.common();
    return c;
  }
  if (name == "init") {
    Init c;
    c.servers_config = x.path_or_default("servers_config");
    c.default_servers_config = x.path("default_servers_config");
    c.data_partition = x.path_or_default("data_partition");
    c.data_dir = x.path_or_default("data_dir");
    c.firmware = x.checked("firmware", parse_firmware_version_arg);
    c.download_dir = x.path_or_default("download_dir");
    c.wipe = x.flag("wipe");
    c.no_verify_signature = x.flag("no_verify_signature");
    c.tarball = x.path("tarball");
    c.profile_path = x.path("profile_path");
    return c;
  }
  if (name == "prepare-data-partition") {
    return PrepareDataPartition{x.path_or_default("data_partition"), x.path_or_default("data_dir")};
  }
  if (name == "is-initialized") {
    return IsInitialized{x.path_or_default("data_dir"), x.path_or_default("nix_dir")};
  }
  if (name == "gc") {
    Gc c;
    c.gc_config = x.path("gc_config");
    c.profile_dir = x.path_or_default("profile_dir");
    c.keep_generations = x.checked("keep_generations", parse_count_arg);
    c.keep_days = x.checked("keep_days", parse_count_arg);
    c.protected_generations = x.checked_all("protected_generations", parse_count_arg);
    return c;
  }
  if (name == "mount") return Mount{x.path_or_default("source"), x.path_or_default("target")};
  if (name == "activate") {
    Activate c;
    c.profile_dir = x.path_or_default("profile_dir");
    c.generation = x.checked("generation", generation_arg);
    c.orv_version_file = x.path_or_default("orv_version_file");
    return c;
  }
  if (name == "list-packages") {
    ListPackages c;
    c.profile_dir = x.path("profile_dir");
    c.format = value_or(x.checked("format", parse_list_format), ListFormat::Human);
    return c;
  }
  if (name == "register-server") {
    RegisterServer c;
    c.servers_config = x.path_or_default("servers_config");
    c.nix_conf = x.path_or_default("nix_conf");
    c.id = value_or(x.text("id"), std::string());
    c.feed_url = x.checked("feed_url", parse_feed_url_arg);
    c.index_url = x.checked("index_url", parse_index_url_arg);
    c.factory_base_url = x.checked("factory_base_url", parse_factory_base_url_arg);
    c.index_public_key = value_or(x.text("index_public_key"), std::string());
    c.cache_url = x.text("cache_url");
    c.cache_public_key = x.text("cache_public_key");
    c.priority = value_or(x.checked("priority", parse_priority_arg), std::uint32_t{50});
    c.optional = x.flag("optional");
    c.exclusive = x.flag("exclusive");
    return c;
  }
  if (name == "clear-servers") {
    return ClearServers{x.path_or_default("servers_config"), x.path("default_servers_config")};
  }
  if (name == "sign-init-tarball")
    return SignInitTarball{*x.path("secret_key"), *x.path("tarball")};
  throw std::logic_error("BUG: the subcommand '" + name + "' has no extraction");
}

std::variant<Cli, CliExit> help_subcommand(const Parser& p) {
  const auto& topic = p.raw.at("help SUBCOMMAND");
  if (topic.empty()) return help_exit(p, *p.app, 0, false);
  std::string name = topic.back();
  if (!name.empty() && name[0] == kPositionalMark) name.erase(0, 1);
  auto it = p.by_name.find(name);
  if (it == p.by_name.end()) {
    return usage_error(
        *p.app, Refusal{p.by_name.at(kHelpSubcommand), "unrecognized subcommand '" + name + "'"});
  }
  return help_exit(p, *it->second, 0, false);
}

std::variant<Cli, CliExit> to_cli(Parser& p, const Prepared& prepared) {
  const CLI::App& top = *p.app;
  if (const CLI::Option* lf = top.get_option_no_throw(kLogFormatOption); lf && lf->count() > 1) {
    return usage_error(top, Refusal{&top, "the argument '" + display(kLogFormatOpt) +
                                              "' cannot be used multiple times"});
  }
  if (prepared.help_subcommand) return help_subcommand(p);
  const Sub& sub = *prepared.sub;
  const CLI::App& command = *p.by_name.at(sub.name);
  Extraction x(command, sub, p.raw);
  x.check_rules();
  if (auto r = x.refusal()) return usage_error(top, *r);

  Cli cli;
  const auto& log_format = p.raw[kLogFormatOption];
  std::string format_text = log_format.empty() ? progress_format_default() : log_format.back();
  if (auto f = parse_progress_format(format_text)) {
    cli.log_format = *f;
  } else {
    return usage_error(top, Refusal{&top, "invalid value '" + format_text + "' for '" +
                                              display(kLogFormatOpt) + "': " + f.error()});
  }
  cli.command = extract(sub.name, x);
  if (auto r = x.refusal()) return usage_error(top, *r);
  return cli;
}

}  // namespace

std::variant<Cli, CliExit> parse_command_line(const std::vector<std::string>& argv) {
  Parser p;
  build(p);
  if (argv.size() <= 1) return help_exit(p, *p.app, 2, true);

  std::vector<std::string> args(argv.begin() + 1, argv.end());
  auto prepared = prepare(p, args);
  if (auto* r = std::get_if<Refusal>(&prepared)) return usage_error(*p.app, *r);
  const Prepared& ready = std::get<Prepared>(prepared);
  try {
    std::vector<std::string> reversed(ready.args.rbegin(), ready.args.rend());
    p.app->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    const CLI::App* command = p.app.get();
    if (ready.sub != nullptr) command = p.by_name.at(ready.sub->name);
    return help_exit(p, *command, 0, false);
  } catch (const CLI::ParseError& e) {
    const CLI::App* command = p.app.get();
    if (ready.sub != nullptr) command = p.by_name.at(ready.sub->name);
    return usage_error(*p.app, Refusal{command, e.what()});
  }
  return to_cli(p, ready);
}

}  // namespace tep_nix::cli
