// The tep-nix-cli command line: its options as named constants and one row per subcommand that
// lists them and reads them into the subcommand's record.
#include "tep-nix/src/bin/cli/command_table.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "tep-nix/src/bin/cli/value_checks.hpp"

// The option rows name only the fields they set; g++ 12 reports the others, which keep their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tep_nix::cli {

namespace {

using platform::cli::Command;
using platform::cli::Extraction;
using platform::cli::Kind;
using platform::cli::Opt;
using platform::cli::Relation;

// Shared by kProfileDir, kBuildProfileDir and kListProfileDir, so the three --profile-dir options
// show the same help text while differing in whether they are required and what default they
// carry.
constexpr const char* kProfileDirHelp = "Directory for the profile generations";
constexpr const char* kIndexHelp = "Path to nix-package-index.v1.json";
// Used only through kSystemPackages, which both build-profile and reset-profile list, so both
// subcommands show the same wording.
constexpr const char* kSystemPackageHelp =
    "Package name to record as `installed_by: system` in the minted manifest (repeatable). A "
    "system package missing from every index aborts later upgrades; all other packages are "
    "recorded as user-installed";
// The forms named here are accepted or refused by parse_base_selector through base_arg, so this
// text must change whenever that parser gains or drops a form.
constexpr const char* kBaseHelp =
    "Base generation to diff against: `current` (default), `latest`, or a positive integer "
    "generation number";
// Default of kServersConfig and kRuntimeServersConfig. kUpgradeServersConfig carries no default
// and only names this path in its help, so upgrade's record holds no value when the option is
// absent.
constexpr const char* kRegistryPath = "/etc/nix-upgrade/servers.json";
constexpr const char* kDataPartitionHelp = "Data partition device to format and mount when needed";

// The global option.
constexpr Opt kLogFormat{"--log-format", "LOG_FORMAT", Kind::Value,
                         "Progress output format on stderr (stdout is unchanged)\n[possible "
                         "values: human: Throttled, human-readable lines; internal-json: "
                         "Line-delimited JSON, one object per event, each prefixed `@tep `]",
                         "human"};

// ProfileCommonArgs; build-profile declares its own --profile-dir.
constexpr Opt kProfileDir{"--profile-dir", "PROFILE_DIR", Kind::Value, kProfileDirHelp,
                          kDefaultProfileDir};
// Read with text_or_default, so an absent --hooks-dir yields "hooks" and the help text's
// "(default: ...)" must be kept in step with this last field by hand.
constexpr Opt kHooksDir{"--hooks-dir", "HOOKS_DIR", Kind::Value,
                        "Name of the hooks directory inside the profile (default: \"hooks\")",
                        "hooks"};
// No default: read with x.path, so the record field stays empty unless the option is given.
constexpr Opt kHooksOverridePath{
    "--hooks-override-path", "HOOKS_OVERRIDE_PATH", Kind::Value,
    "Override path for hook executables (for cross-compilation bootstrap)"};
// A null value_name together with Kind::Flag marks an option that takes no value. In upgrade this
// flag conflicts with --next-boot.
constexpr Opt kNoActivate{"--no-activate", nullptr, Kind::Flag,
                          "Build the generation but do not create/update the `current` symlink. "
                          "Activation is the default"};

// Required, so the parser refuses a command line without it. given_path's empty-Path fallback is
// therefore reached only when extraction has already recorded a refusal.
constexpr Opt kIndex{.name = "--index",
                     .value_name = "INDEX",
                     .kind = Kind::Value,
                     .help = kIndexHelp,
                     .required = true};
// A repeated option that is also required. It is read as a list with x.texts and stored unchanged
// in the record.
constexpr Opt kSystemPackages{.name = "--system-package",
                              .value_name = "SYSTEM_PACKAGES",
                              .kind = Kind::Repeated,
                              .help = kSystemPackageHelp,
                              .required = true};
// A separate option from kProfileDir because build-profile needs the directory given explicitly,
// with no kDefaultProfileDir fallback. That is why the build-profile row lists the hook options
// itself instead of going through with_common.
constexpr Opt kBuildProfileDir{.name = "--profile-dir",
                               .value_name = "PROFILE_DIR",
                               .kind = Kind::Value,
                               .help = kProfileDirHelp,
                               .required = true};
// This row imposes no relation on the counts of --name, --version and --store-path. The three
// lists reach AddPackages as separate vectors, and any check that they pair up happens outside
// this table.
constexpr Opt kName{
    "--name", "NAME", Kind::Repeated,
    "Package name (repeatable, positionally paired with --version and --store-path)"};
// Collected with x.texts in the order given on the command line. That order is what pairs each
// value with the --name at the same position.
constexpr Opt kVersion{
    "--version", "VERSION", Kind::Repeated,
    "Package version (repeatable, positionally paired with --name and --store-path)"};
// The third list of the add-packages triple. Like the other two, it has no default and is not
// required.
constexpr Opt kStorePath{"--store-path", "STORE_PATH", Kind::Repeated,
                         "Nix store path (repeatable, positionally paired with --name and "
                         "--version)"};
// Both the default "current" and base()'s value_or fall back to the current generation. A change
// to one must be matched in the other.
constexpr Opt kBase{"--base", "BASE", Kind::Value, kBaseHelp, "current"};
// Spelled "--name" like kName, but required and with another value_name. kName belongs only to
// add-packages and kNames only to remove-packages, so the two spellings never meet in one row.
constexpr Opt kNames{.name = "--name",
                     .value_name = "NAMES",
                     .kind = Kind::Repeated,
                     .help = "Package names to remove",
                     .required = true};

// upgrade
constexpr Opt kUpgradeServersConfig{
    "--servers-config", "SERVERS_CONFIG", Kind::Value,
    "Path to the server registry (default: /etc/nix-upgrade/servers.json)"};
// Spelled "--index" like kIndex, but repeated and optional. Each value is kept as raw text; the
// ID= prefix and the URL are not parsed here.
constexpr Opt kIndexes{
    "--index", "INDEXES", Kind::Repeated,
    "Ad-hoc index reference (repeatable), optionally `ID=`-prefixed (e.g. "
    "`forge=https://\xe2\x80\xa6`): an http(s) base URL, or a `file://` path to an index JSON. "
    "The id attributes installed packages (default `custom-<n>`). Highest precedence; a fetch "
    "failure aborts the run"};
// Relations in upgrade: it requires at least one --index, conflicts with --servers-config, and
// cannot be combined with --default-servers-config.
constexpr Opt kOnlyIndexes{"--only-indexes", nullptr, Kind::Flag,
                           "Resolve exclusively against the --index references; do not read or "
                           "consult the server registry"};
// No default in the Opt itself. The ".default" suffix in the help is not applied by this table;
// the record holds an empty optional when the option is absent.
constexpr Opt kDefaultServersConfig{
    "--default-servers-config", "DEFAULT_SERVERS_CONFIG", Kind::Value,
    "Read-only fallback used when the server registry file does not exist (default: the "
    "--servers-config path + \".default\")"};
// Checked with parse_firmware_version_arg when present. kUpgradeRelations makes --next-boot
// require it, which matches the "required together with --next-boot" in the help.
constexpr Opt kUpgradeFirmware{
    "--firmware", "FIRMWARE", Kind::Value,
    "Firmware version that scopes feed-entry selection. Defaults to the contents of "
    "/etc/orv_version when registry resolution encounters a feed-linked server; required "
    "together with --next-boot"};
// Conflicts with --no-activate in kUpgradeRelations, since both change what happens to `current`
// after the build.
constexpr Opt kNextBoot{"--next-boot", nullptr, Kind::Flag,
                        "Build the new generation but defer activation to the next boot: write "
                        "the `next.<ORV_VERSION>` marker for the version supplied by --firmware "
                        "instead of swapping `current`"};
// Collected into Upgrade::install with x.texts. Merging with --install-from is not done here.
constexpr Opt kInstall{"--install", "INSTALL", Kind::Repeated,
                       "Package name to install during this upgrade (repeatable). Resolved "
                       "against the same indexes as the upgrade"};
// Read with x.path and passed on unread. The file's JSON is not opened or parsed by this table.
constexpr Opt kInstallFrom{"--install-from", "INSTALL_FROM", Kind::Value,
                           "Read additional install package names from a pending-install handoff "
                           "file (JSON `{\"install\": [..]}`), merged with --install"};

// init, prepare-data-partition, is-initialized, mount
constexpr Opt kServersConfig{"--servers-config", "SERVERS_CONFIG", Kind::Value,
                             "Path to the server registry", kRegistryPath};
// Shared by init and prepare-data-partition, which both fall back to the same device path through
// path_or_default.
constexpr Opt kDataPartition{"--data-partition", "DATA_PARTITION", Kind::Value, kDataPartitionHelp,
                             "/dev/mmcblk0p4"};
// Same flag spelling and default as kDataDir but different help, because init also uses the
// directory as its extraction root. Only the init row lists this variant.
constexpr Opt kInitDataDir{"--data-dir", "DATA_DIR", Kind::Value,
                           "Data partition mount point and staged extraction root", "/mnt/data"};
// No default here, unlike kInitDataDir. The record field stays empty when the option is absent and
// is checked with parse_firmware_version_arg when it is given.
constexpr Opt kInitFirmware{"--firmware", "FIRMWARE", Kind::Value,
                            "Firmware version used to select the package-feed entry. Defaults to "
                            "the contents of /etc/orv_version"};
// Its default matches kInitDataDir's, so by default the tarball is downloaded into the data mount
// point. It conflicts with --tarball, which skips the download.
constexpr Opt kDownloadDir{"--download-dir", "DOWNLOAD_DIR", Kind::Value,
                           "Directory for the downloaded factory tarball", "/mnt/data"};
// A plain flag. The demote-then-extract order it describes is carried out outside this table.
constexpr Opt kWipe{"--wipe", nullptr, Kind::Flag,
                    "Replace an existing promoted store at <data-dir>/nix. The store is demoted "
                    "after the downloaded tarball's signature is verified but before it is "
                    "extracted: an init that fails during extraction leaves the device "
                    "uninitialized, not on the old store"};
// Conflicts with --tarball in kInitRelations, so it only applies on the network path.
constexpr Opt kNoVerifySignature{
    "--no-verify-signature", nullptr, Kind::Flag,
    "Skip Ed25519 signature verification of the downloaded init tarball (development escape "
    "hatch; verification against the factory entry's known_public_key is on by default)"};
// kInitRelations makes --tarball and --profile-path require each other. They also make --tarball
// conflict with every option of the feed and download path: servers config, default servers
// config, firmware, download dir and no-verify-signature.
constexpr Opt kInitTarball{"--tarball", "TARBALL", Kind::Value,
                           "Local factory tarball: skip the feed fetch and download and extract "
                           "this file instead. The file is kept after extraction. Requires "
                           "--profile-path"};
// Read with x.path and no default. The mutual Requires relation means it is present exactly when
// --tarball is.
constexpr Opt kProfilePath{"--profile-path", "PROFILE_PATH", Kind::Value,
                           "Profile path the tarball's pre-built generation was created for (the "
                           "network path reads it from the feed entry)"};
// Used by prepare-data-partition and is-initialized.
constexpr Opt kDataDir{"--data-dir", "DATA_DIR", Kind::Value, "Data partition mount point",
                       "/mnt/data"};
constexpr Opt kNixDir{"--nix-dir", "NIX_DIR", Kind::Value,
                      "Nix store mount point the promoted store must be bound to", "/nix"};
// Mount's source default sits under kDataDir's default. Changing one default without the other
// makes the two disagree.
constexpr Opt kSource{"--source", "SOURCE", Kind::Value,
                      "Source directory (the persistent Nix store)", "/mnt/data/nix"};
// Mount's destination. Its default matches kNixDir's.
constexpr Opt kTarget{"--target", "TARGET", Kind::Value, "Target mount point", "/nix"};

// gc
constexpr Opt kGcConfig{"--gc-config", "GC_CONFIG", Kind::Value,
                        "Path to the GC config (default: /etc/nix-upgrade/gc.json). Falls back "
                        "to built-in defaults when the file is absent"};
// No default, so Gc::keep_generations stays empty unless the option is given. When given,
// parse_count_arg checks the value.
constexpr Opt kKeepGenerations{"--keep-generations", "KEEP_GENERATIONS", Kind::Value,
                               "Override the number of most-recent generations to keep"};
// Same handling as --keep-generations: an empty field when absent, checked with parse_count_arg
// when present.
constexpr Opt kKeepDays{"--keep-days", "KEEP_DAYS", Kind::Value,
                        "Override the age cutoff: keep generations newer than this many days"};
// Read with checked_all, so each value goes through parse_count_arg. For example,
// `--protected-generation 3 --protected-generation 7` yields both numbers in the list.
constexpr Opt kProtectedGenerations{
    "--protected-generation", "PROTECTED_GENERATIONS", Kind::Repeated,
    "Generation number to protect (repeatable). A non-empty list replaces the configured "
    "`protected_generations`"};

// activate, list-packages
constexpr Opt kActivateProfileDir{"--profile-dir", "PROFILE_DIR", Kind::Value,
                                  "Profile-generation directory", kDefaultProfileDir};
constexpr Opt kGeneration{"--generation", "GENERATION", Kind::Value,
                          "Which generation to activate: `current` (default), `latest`, `next` "
                          "(consume the staged next profile), or a positive integer generation "
                          "number"};
// Read with path_or_default, so Activate always carries a version-file path, by default
// /etc/orv_version.
constexpr Opt kOrvVersionFile{"--orv-version-file", "ORV_VERSION_FILE", Kind::Value,
                              "File containing the running ORV version; selects the "
                              "`next.<version>` marker for `--generation next`",
                              "/etc/orv_version"};
// No default here, unlike kActivateProfileDir. list-packages gets an empty optional when the
// option is absent.
constexpr Opt kListProfileDir{"--profile-dir", "PROFILE_DIR", Kind::Value, kProfileDirHelp};
// The Opt default "human" and the value_or(ListFormat::Human) in the list-packages row name the
// same choice. Keep them together.
constexpr Opt kFormat{"--format", "FORMAT", Kind::Value,
                      "Output format\n[possible values: human: Human-readable `name  version` "
                      "table; json: Machine-readable JSON]",
                      "human"};

// register-server, clear-servers, sign-init-tarball
constexpr Opt kNixConf{"--nix-conf", "NIX_CONF", Kind::Value, "Path to the Nix configuration file",
                       "/etc/nix/nix.conf"};
// Required. The `.value_or("")` in the register-server row is only reached after a recorded
// refusal.
constexpr Opt kId{.name = "--id",
                  .value_name = "ID",
                  .kind = Kind::Value,
                  .help = "Unique server id; an existing entry with this id is replaced",
                  .required = true};
// Listed together with --index-url in the register-server row after its relations. The help's
// exactly-one rule belongs with that pair.
constexpr Opt kFeedUrl{"--feed-url", "FEED_URL", Kind::Value,
                       "Exact URL of the server's package feed document; exactly one of "
                       "--feed-url/--index-url must be given"};
// When present, checked with parse_index_url_arg. When absent, RegisterServer::index_url is left
// empty.
constexpr Opt kIndexUrl{"--index-url", "INDEX_URL", Kind::Value,
                        "Exact URL of the server's package index document; exactly one of "
                        "--feed-url/--index-url must be given"};
// Optional and checked with parse_factory_base_url_arg. It takes part in no relation.
constexpr Opt kFactoryBaseUrl{"--factory-base-url", "FACTORY_BASE_URL", Kind::Value,
                              "Base URL recorded on the factory entry when this registration "
                              "bootstraps the registry or re-registers the bootstrapped factory "
                              "id"};
// Required. The key is stored as text with no format check in this table.
constexpr Opt kIndexPublicKey{
    .name = "--index-public-key",
    .value_name = "INDEX_PUBLIC_KEY",
    .kind = Kind::Value,
    .help =
        "Public key stored for future index verification; the device does "
        "not currently verify fetched indexes against it",
    .required = true};
// kRegisterServerRelations makes --cache-url and --cache-public-key require each other. Either
// both reach RegisterServer or neither does.
constexpr Opt kCacheUrl{"--cache-url", "CACHE_URL", Kind::Value,
                        "URL of the binary-cache substituter. Optional as a pair with "
                        "--cache-public-key; when absent, nix.conf is left untouched"};
// Kept as raw text, like --cache-url.
constexpr Opt kCachePublicKey{"--cache-public-key", "CACHE_PUBLIC_KEY", Kind::Value,
                              "Public key that signs the substituter's NARs"};
// The default "50" and the `value_or(50)` in the register-server row must agree. Both give 50 when
// --priority is absent.
constexpr Opt kPriority{"--priority", "PRIORITY", Kind::Value,
                        "Resolution priority for the server entry", "50"};
// A plain flag, read with x.flag into RegisterServer::optional.
constexpr Opt kOptional{"--optional", nullptr, Kind::Flag,
                        "Mark the server optional: a failed index fetch degrades to a warning "
                        "instead of aborting the merge. Servers are required by default"};
// A plain flag that takes part in no relation, so it can be combined with --optional or
// --priority.
constexpr Opt kExclusive{"--exclusive", nullptr, Kind::Flag,
                         "Disable every other registered server so this one alone resolves "
                         "upgrades. Priority cannot substitute: resolution ranks a candidate's "
                         "version above its server's priority. The factory entry is left alone"};
// Same spelling and default as kServersConfig but different help. Only clear-servers lists this
// variant.
constexpr Opt kRuntimeServersConfig{"--servers-config", "SERVERS_CONFIG", Kind::Value,
                                    "Path to the runtime server registry", kRegistryPath};
// Required. It is read with given_path, so the record gets the key file's path, not its contents.
constexpr Opt kSecretKey{
    .name = "--secret-key",
    .value_name = "SECRET_KEY",
    .kind = Kind::Value,
    .help =
        "Secret key file in `nix key generate-secret` format (`name:base64(seed "
        "\xe2\x80\x96 public key)`)",
    .required = true};
// A positional: its name has no leading dashes and it has no value_name. It is required, and
// given_path reads it like a path option.
constexpr Opt kTarball{
    .name = "TARBALL", .kind = Kind::Positional, .help = "Tarball to sign", .required = true};

// ---------------------------------------------------------------------------------------------
// Checks of the values whose type the command line decides.

std::expected<ProgressFormat, std::string> parse_progress_format(std::string_view text) {
  // The match is exact and case-sensitive, so "Human" or "json" fails with the possible-values
  // message.
  if (text == "human") return ProgressFormat::Human;
  if (text == "internal-json") return ProgressFormat::InternalJson;
  return std::unexpected("possible values: human, internal-json");
}

// The same exact matching, for --format. For example, "internal-json" is refused here even though
// --log-format accepts it.
std::expected<ListFormat, std::string> parse_list_format(std::string_view text) {
  if (text == "human") return ListFormat::Human;
  if (text == "json") return ListFormat::Json;
  return std::unexpected("possible values: human, json");
}

// Turns parse_base_selector's error object into its message string, so x.checked gets the
// string-error shape it expects.
std::expected<BaseSelector, std::string> base_arg(std::string_view text) {
  auto r = parse_base_selector(text);
  if (!r) return std::unexpected(r.error().message());
  return *r;
}

// The same adapter as base_arg, applied to parse_generation_selector.
std::expected<GenerationSelector, std::string> generation_arg(std::string_view text) {
  auto r = parse_generation_selector(text);
  if (!r) return std::unexpected(r.error().message());
  return *r;
}

// The options of ProfileCommonArgs follow the subcommand's own.
template <std::size_t N>
constexpr std::array<const Opt*, N + 4> with_common(const Opt* const (&own)[N]) {
  // Value-initialised to null pointers, then fully overwritten. The 4 in N + 4 must equal the
  // length of the common list copied below. For example, add-packages passes 4 options of its own
  // and gets 8: its own in slots 0–3 and the common four in slots 4–7.
  std::array<const Opt*, N + 4> all{};
  std::ranges::copy(own, all.begin());
  // Adding an option to ProfileCommonArgs means extending this list, the N + 4 size and common()
  // together.
  std::ranges::copy(std::array{&kProfileDir, &kHooksDir, &kHooksOverridePath, &kNoActivate},
                    all.begin() + N);
  return all;
}

// Reads exactly the four options that with_common appends. A row built with with_common relies on
// this to fill its .common field.
ProfileCommonArgs common(Extraction& x) {
  return {.profile_dir = x.path_or_default(kProfileDir),
          .hooks_dir = x.text_or_default(kHooksDir),
          .hooks_override_path = x.path(kHooksOverridePath),
          .no_activate = x.flag(kNoActivate)};
}

// Fields with a default are filled from it when the option is absent; the extraction fails
// only through a recorded refusal, so the fallbacks below are never seen.
BaseSelector base(Extraction& x) {
  // base_arg turns an unknown value such as "-1" into a refusal. value_or supplies `current` only
  // so the record can still be built.
  return x.checked(kBase, base_arg).value_or(BaseSelector::current());
}

// Used only for options that are required or positional, where the empty Path cannot reach a
// successful parse.
Path given_path(Extraction& x, const Opt& o) { return x.path(o).value_or(Path()); }

// ---------------------------------------------------------------------------------------------
// The subcommands, in the order of `Commands`.

constexpr const Opt* kBuildProfileOpts[] = {&kIndex,    &kSystemPackages,    &kBuildProfileDir,
                                            &kHooksDir, &kHooksOverridePath, &kNoActivate};
// Uses kBuildProfileOpts directly because its --profile-dir is the required kBuildProfileDir, so
// ProfileCommonArgs would not fit.
constexpr Row kBuildProfile{
    {"build-profile", "Build a profile from an index JSON file", kBuildProfileOpts},
    [](Extraction& x) -> Commands {
      // Copies the hook and no-activate options field by field, where other profile rows nest them
      // in common(x).
      return BuildProfile{.index = given_path(x, kIndex),
                          .system_packages = x.texts(kSystemPackages),
                          .profile_dir = given_path(x, kBuildProfileDir),
                          .hooks_dir = x.text_or_default(kHooksDir),
                          .hooks_override_path = x.path(kHooksOverridePath),
                          .no_activate = x.flag(kNoActivate)};
    }};

// 4 own options plus 4 common gives an 8-entry array.
constexpr auto kAddPackagesOpts = with_common({&kName, &kVersion, &kStorePath, &kBase});
constexpr Row kAddPackages{
    {"add-packages", "Add one or more local packages to a profile", kAddPackagesOpts},
    [](Extraction& x) -> Commands {
      // The three lists are stored in the order given. Any check on matching lengths is left to
      // the record's consumer.
      return AddPackages{.name = x.texts(kName),
                         .version = x.texts(kVersion),
                         .store_path = x.texts(kStorePath),
                         .base = base(x),
                         .common = common(x)};
    }};

// kNames and kBase plus the common four make a 6-entry array.
constexpr auto kRemovePackagesOpts = with_common({&kNames, &kBase});
constexpr Row kRemovePackages{
    {"remove-packages", "Remove packages from a profile", kRemovePackagesOpts},
    [](Extraction& x) -> Commands {
      // Only kNames is required. base and common fall back to their defaults.
      return RemovePackages{.names = x.texts(kNames), .base = base(x), .common = common(x)};
    }};

// Shares kIndex and kSystemPackages with build-profile but takes its profile directory from
// ProfileCommonArgs.
constexpr auto kResetProfileOpts = with_common({&kIndex, &kSystemPackages});
constexpr Row kResetProfile{
    {"reset-profile", "Reset profile from an index JSON (no manifest merging)", kResetProfileOpts},
    [](Extraction& x) -> Commands {
      // Like build-profile, minus the hook fields, which come from common(x).
      return ResetProfile{.index = given_path(x, kIndex),
                          .system_packages = x.texts(kSystemPackages),
                          .common = common(x)};
    }};

// Each entry reads as subject, relation, object. For example, the first makes --only-indexes
// without any --index a parse error.
constexpr Relation kUpgradeRelations[] = {
    {&kOnlyIndexes, Relation::Requires, &kIndexes},
    {&kOnlyIndexes, Relation::ConflictsWith, &kUpgradeServersConfig},
    {&kDefaultServersConfig, Relation::ConflictsWith, &kOnlyIndexes},
    {&kNextBoot, Relation::Requires, &kUpgradeFirmware},
    {&kNextBoot, Relation::ConflictsWith, &kNoActivate},
};
// 9 own options plus 4 common gives 13 entries, so --no-activate is available for the --next-boot
// conflict.
constexpr auto kUpgradeOpts =
    with_common({&kUpgradeServersConfig, &kIndexes, &kOnlyIndexes, &kDefaultServersConfig, &kBase,
                 &kUpgradeFirmware, &kNextBoot, &kInstall, &kInstallFrom});
constexpr Row kUpgrade{
    {"upgrade", "Upgrade installed packages against the configured indexes", kUpgradeOpts,
     kUpgradeRelations},
    [](Extraction& x) -> Commands {
      // servers_config and default_servers_config use x.path without a default, so they are empty
      // when absent. firmware is empty unless given.
      return Upgrade{.servers_config = x.path(kUpgradeServersConfig),
                     .indexes = x.texts(kIndexes),
                     .only_indexes = x.flag(kOnlyIndexes),
                     .default_servers_config = x.path(kDefaultServersConfig),
                     .base = base(x),
                     .firmware = x.checked(kUpgradeFirmware, parse_firmware_version_arg),
                     .next_boot = x.flag(kNextBoot),
                     .install = x.texts(kInstall),
                     .install_from = x.path(kInstallFrom),
                     .common = common(x)};
    }};

// The first two entries make --tarball and --profile-path mutually required. The rest refuse every
// network-path option when a local tarball is given.
constexpr Relation kInitRelations[] = {
    {&kInitTarball, Relation::Requires, &kProfilePath},
    {&kProfilePath, Relation::Requires, &kInitTarball},
    {&kInitTarball, Relation::ConflictsWith, &kServersConfig},
    {&kInitTarball, Relation::ConflictsWith, &kDefaultServersConfig},
    {&kInitTarball, Relation::ConflictsWith, &kInitFirmware},
    {&kInitTarball, Relation::ConflictsWith, &kDownloadDir},
    {&kInitTarball, Relation::ConflictsWith, &kNoVerifySignature},
};
// init does not use with_common, so no profile or hook options apply to it.
constexpr const Opt* kInitOpts[] = {&kServersConfig, &kDefaultServersConfig, &kDataPartition,
                                    &kInitDataDir,   &kInitFirmware,         &kDownloadDir,
                                    &kWipe,          &kNoVerifySignature,    &kInitTarball,
                                    &kProfilePath};
constexpr Row kInit{
    {"init", "Initialize the Nix store from the configured factory tarball", kInitOpts,
     kInitRelations},
    [](Extraction& x) -> Commands {
      // Most paths use path_or_default and always hold a value. default_servers_config, tarball
      // and profile_path use x.path and stay empty when absent.
      return Init{.servers_config = x.path_or_default(kServersConfig),
                  .default_servers_config = x.path(kDefaultServersConfig),
                  .data_partition = x.path_or_default(kDataPartition),
                  .data_dir = x.path_or_default(kInitDataDir),
                  .firmware = x.checked(kInitFirmware, parse_firmware_version_arg),
                  .download_dir = x.path_or_default(kDownloadDir),
                  .wipe = x.flag(kWipe),
                  .no_verify_signature = x.flag(kNoVerifySignature),
                  .tarball = x.path(kInitTarball),
                  .profile_path = x.path(kProfilePath)};
    }};

// Shares kDataPartition with init but takes kDataDir, whose help does not mention extraction.
constexpr const Opt* kPrepareDataPartitionOpts[] = {&kDataPartition, &kDataDir};
constexpr Row kPrepareDataPartition{
    {"prepare-data-partition", "Fsck, format, and mount the data partition when needed",
     kPrepareDataPartitionOpts},
    [](Extraction& x) -> Commands {
      // Built positionally, so the argument order must follow PrepareDataPartition's field order.
      return PrepareDataPartition{x.path_or_default(kDataPartition), x.path_or_default(kDataDir)};
    }};

// Both options carry defaults, so the subcommand runs with no arguments.
constexpr const Opt* kIsInitializedOpts[] = {&kDataDir, &kNixDir};
constexpr Row kIsInitialized{
    {"is-initialized",
     "Check whether the promoted Nix store exists and is mounted at the Nix store mount point",
     kIsInitializedOpts},
    [](Extraction& x) -> Commands {
      // Positional construction: data dir first, then nix dir.
      return IsInitialized{x.path_or_default(kDataDir), x.path_or_default(kNixDir)};
    }};

// Lists kProfileDir on its own, without the hook options that with_common would add.
constexpr const Opt* kGcOpts[] = {&kGcConfig, &kProfileDir, &kKeepGenerations, &kKeepDays,
                                  &kProtectedGenerations};
constexpr Row kGc{
    {"gc", "Prune old profile generations, then collect store garbage", kGcOpts},
    [](Extraction& x) -> Commands {
      // Every field except profile_dir is empty when its option is absent, so configured values
      // can be told apart from overrides.
      return Gc{.gc_config = x.path(kGcConfig),
                .profile_dir = x.path_or_default(kProfileDir),
                .keep_generations = x.checked(kKeepGenerations, parse_count_arg),
                .keep_days = x.checked(kKeepDays, parse_count_arg),
                .protected_generations = x.checked_all(kProtectedGenerations, parse_count_arg)};
    }};

// Both options carry defaults, so `mount` alone bind-mounts /mnt/data/nix onto /nix.
constexpr const Opt* kMountOpts[] = {&kSource, &kTarget};
constexpr Row kMount{{"mount", "Bind-mount the persistent Nix store into `/nix`", kMountOpts},
                     [](Extraction& x) -> Commands {
                       // Source first, then target, in the order Mount's fields take.
                       return Mount{x.path_or_default(kSource), x.path_or_default(kTarget)};
                     }};

constexpr const Opt* kActivateOpts[] = {&kActivateProfileDir, &kGeneration, &kOrvVersionFile};
// The two empty braces skip the relations and the field after them, so the last string can supply
// a longer description.
constexpr Row kActivate{
    {"activate",
     "Activate a profile generation",
     kActivateOpts,
     {},
     {},
     "Activate a profile generation.\n\nDefault target is `--generation current`. A failed "
     "activation of a non-current generation reverts to the current one."},
    [](Extraction& x) -> Commands {
      // generation stays empty when absent. The "current" default named in the description is not
      // applied here.
      return Activate{.profile_dir = x.path_or_default(kActivateProfileDir),
                      .generation = x.checked(kGeneration, generation_arg),
                      .orv_version_file = x.path_or_default(kOrvVersionFile)};
    }};

// Uses kListProfileDir, which has no default, where activate uses kActivateProfileDir, which has
// one.
constexpr const Opt* kListPackagesOpts[] = {&kListProfileDir, &kFormat};
constexpr Row kListPackages{
    {"list-packages", "List packages installed in the current profile", kListPackagesOpts},
    [](Extraction& x) -> Commands {
      // profile_dir is an empty optional when --profile-dir is absent.
      return ListPackages{
          .profile_dir = x.path(kListProfileDir),
          .format = x.checked(kFormat, parse_list_format).value_or(ListFormat::Human)};
    }};

// Makes the cache pair all or nothing.
constexpr Relation kRegisterServerRelations[] = {
    {&kCacheUrl, Relation::Requires, &kCachePublicKey},
    {&kCachePublicKey, Relation::Requires, &kCacheUrl},
};
// Reuses kServersConfig from init, so both subcommands default to kRegistryPath.
constexpr const Opt* kRegisterServerOpts[] = {&kServersConfig,  &kNixConf,  &kId,
                                              &kFeedUrl,        &kIndexUrl, &kFactoryBaseUrl,
                                              &kIndexPublicKey, &kCacheUrl, &kCachePublicKey,
                                              &kPriority,       &kOptional, &kExclusive};
// Carries relations, the feed/index pair and a long description.
constexpr Row kRegisterServer{
    {"register-server",
     "Register a package server, optionally with its binary-cache substituter",
     kRegisterServerOpts,
     kRegisterServerRelations,
     {&kFeedUrl, &kIndexUrl},
     "Register a package server, optionally with its binary-cache substituter.\n\nInserts (or "
     "replaces by `id`) a server entry in `servers.json`; when the --cache-url/--cache-public-key "
     "pair is given, also appends the substituter plus its trusted key to `nix.conf`. Points a "
     "device at a developer machine for the upgrade test harness."},
    [](Extraction& x) -> Commands {
      // Values that need parsing (feed, index and factory URLs, priority) go through checked. id
      // and the keys are kept as raw text.
      return RegisterServer{
          .servers_config = x.path_or_default(kServersConfig),
          .nix_conf = x.path_or_default(kNixConf),
          .id = x.text(kId).value_or(""),
          .feed_url = x.checked(kFeedUrl, parse_feed_url_arg),
          .index_url = x.checked(kIndexUrl, parse_index_url_arg),
          .factory_base_url = x.checked(kFactoryBaseUrl, parse_factory_base_url_arg),
          .index_public_key = x.text(kIndexPublicKey).value_or(""),
          .cache_url = x.text(kCacheUrl),
          .cache_public_key = x.text(kCachePublicKey),
          .priority = x.checked(kPriority, parse_priority_arg).value_or(50),
          .optional = x.flag(kOptional),
          .exclusive = x.flag(kExclusive)};
    }};

// Reuses kDefaultServersConfig from upgrade and init. It takes part in no relation here.
constexpr const Opt* kClearServersOpts[] = {&kRuntimeServersConfig, &kDefaultServersConfig};
constexpr Row kClearServers{
    {"clear-servers",
     "Remove every package server entry from the server registry. The factory entry and "
     "nix.conf are left untouched",
     kClearServersOpts},
    [](Extraction& x) -> Commands {
      // The runtime path always holds a value; the default path stays empty when absent.
      return ClearServers{x.path_or_default(kRuntimeServersConfig), x.path(kDefaultServersConfig)};
    }};

// Holds one option and one positional, both required.
constexpr const Opt* kSignInitTarballOpts[] = {&kSecretKey, &kTarball};
constexpr Row kSignInitTarball{
    {"sign-init-tarball",
     "Sign an init tarball for a package-feed entry (nix-style `name:base64` Ed25519 signature "
     "over the tarball's SHA-256)",
     kSignInitTarballOpts},
    [](Extraction& x) -> Commands {
      // Both fields come through given_path, so they hold the given paths.
      return SignInitTarball{given_path(x, kSecretKey), given_path(x, kTarball)};
    }};

// Gathered into one array at compile time. commands_of and command_rows both read this array.
constexpr const Row* kRows[] = {
    &kBuildProfile, &kAddPackages,          &kRemovePackages, &kResetProfile, &kUpgrade,
    &kInit,         &kPrepareDataPartition, &kIsInitialized,  &kGc,           &kMount,
    &kActivate,     &kListPackages,         &kRegisterServer, &kClearServers, &kSignInitTarball};
// Built at compile time from kRows, so each row's spec reaches the Program without a second list
// to keep in step.
constexpr auto kCommands = platform::cli::commands_of(kRows);
// The only global option. No row reads it; log_format does.
constexpr const Opt* kGlobals[] = {&kLogFormat};

// Name, about text, globals, commands and settings. The settings name both flags, so the parser's
// behaviour is set here, not per row.
constexpr platform::cli::Program kProgram{
    "tep-nix-cli",
    "Top-level CLI for tep-nix profile management",
    kGlobals,
    kCommands,
    {.globals_after_subcommand = true, .value_names_in_messages = true}};

}  // namespace

// Returns the same array kCommands is built from, so its order matches the Program's commands.
std::span<const Row* const> command_rows() { return kRows; }

// Returns a reference to the namespace-scope constant, so it stays valid for the whole program
// run.
const platform::cli::Program& command_line() { return kProgram; }

// Reads the global --log-format. Its value_or(Human) matches the Opt default "human", and like the
// other fallbacks it is reached only after a recorded refusal.
ProgressFormat log_format(Extraction& x) {
  return x.checked(kLogFormat, parse_progress_format).value_or(ProgressFormat::Human);
}

}  // namespace tep_nix::cli
