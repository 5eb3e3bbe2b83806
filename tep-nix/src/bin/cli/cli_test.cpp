/*
 * Tests parse_command_line end to end: which argument lists become which subcommand record with
 * which defaults, and which are refused with which status, stream and error text. The helpers
 * split a line on whitespace or take a ready argv. They turn an unexpected outcome into a test
 * failure while returning a default value, so the test keeps running. Values with spaces, lone
 * empty arguments or odd bytes are passed as explicit vectors, since the whitespace split cannot
 * express them.
 */
#include "tep-nix/src/bin/cli/cli.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace tep_nix::cli {
namespace {

// The split drops whitespace, so "--firmware=" stays one word but an empty argument of its own
// cannot be written this way.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out{"tep-nix-cli"};
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// On a refusal this records a failure with the error text and returns an empty Cli, so later
// expectations fail instead of the test stopping.
Cli parsed(const std::vector<std::string>& argv) {
  auto r = parse_command_line(argv);
  if (auto* exit = std::get_if<CliExit>(&r)) {
    ADD_FAILURE() << "refused: " << exit->err;
    return {};
  }
  return std::get<Cli>(r);
}

Cli parsed(const std::string& line) { return parsed(words(line)); }

// A record of another subcommand is also a failure and yields a default T.
template <class T>
T command(const std::string& line) {
  Cli cli = parsed(line);
  if (!std::holds_alternative<T>(cli.command)) {
    ADD_FAILURE() << "another subcommand for: " << line;
    return T{};
  }
  return std::get<T>(cli.command);
}

// The reverse of parsed: an accepted command line is the failure, and an empty CliExit comes back.
CliExit refused(const std::vector<std::string>& argv) {
  auto r = parse_command_line(argv);
  if (auto* exit = std::get_if<CliExit>(&r)) return *exit;
  ADD_FAILURE() << "accepted";
  return {};
}

TEST(CliExits, BareInvocationHelpAndUsageErrors) {
  // With no subcommand the run ends with status 2 and the subcommand listing on stderr, not with
  // help on stdout.
  CliExit bare = refused({"tep-nix-cli"});
  EXPECT_EQ(bare.status, 2);
  EXPECT_TRUE(bare.out.empty());
  EXPECT_NE(bare.err.find("Subcommands:"), std::string::npos);

  // Each help form, whether a flag, a subcommand's flag or the help subcommand with a name, exits
  // 0 with text only on stdout.
  for (const char* line : {"--help", "-h", "help", "gc --help", "help register-server"}) {
    CliExit help = refused(words(line));
    EXPECT_EQ(help.status, 0) << line;
    EXPECT_TRUE(help.err.empty()) << line;
    EXPECT_FALSE(help.out.empty()) << line;
  }
  EXPECT_NE(refused(words("activate --help")).out.find("reverts to the current one"),
            std::string::npos);
  EXPECT_NE(refused(words("help register-server")).out.find("upgrade test harness"),
            std::string::npos);

  // A global option without any subcommand is a usage error whose text begins with "error: ".
  CliExit usage = refused(words("--log-format human"));
  EXPECT_EQ(usage.status, 2);
  EXPECT_TRUE(usage.out.empty());
  EXPECT_TRUE(usage.err.starts_with("error: ")) << usage.err;
}

// One refusal case: the line to split into words and a piece the error text must contain.
struct Refusal {
  const char* line;
  const char* message;  // a part of the error text
};

class Refused : public testing::TestWithParam<Refusal> {};

TEST_P(Refused, IsAUsageErrorNamingTheProblem) {
  CliExit exit = refused(words(GetParam().line));
  EXPECT_EQ(exit.status, 2);
  EXPECT_TRUE(exit.out.empty());
  EXPECT_NE(exit.err.find(GetParam().message), std::string::npos) << exit.err;
}

// Each case must exit 2 with stdout empty. Value names are case-sensitive, as "HUMAN" and "JSON"
// show. 4294967296 is one past the largest 32-bit unsigned value, and every numeric option refuses
// it. "0x10" is refused because only decimal is read. An option is not taken as the value of the
// one before it. "--priority=-1" hands -1 to the range check, while "--priority -1" reads -1 as an
// option and so lacks a value.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, Refused,
    testing::Values(
        Refusal{"--log-format json gc", "'--log-format <LOG_FORMAT>'"},
        Refusal{"gc --log-format HUMAN", "'HUMAN'"},
        Refusal{"list-packages --format JSON", "'JSON'"}, Refusal{"frobnicate", "frobnicate"},
        Refusal{"gc --log-format human --log-format human", "multiple times"},
        Refusal{"build-profile --index i --system-package s", "--profile-dir <PROFILE_DIR>"},
        Refusal{"remove-packages", "--name <NAMES>"},
        Refusal{"reset-profile --index i", "--system-package <SYSTEM_PACKAGES>"},
        Refusal{"add-packages --name a b", "b"},
        Refusal{"add-packages --name --no-activate", "a value is required for '--name <NAME>'"},
        Refusal{"add-packages --no-activate=true", "unexpected value 'true'"},
        Refusal{"add-packages --profile-dir a --profile-dir b", "multiple times"},
        Refusal{"upgrade --only-indexes", "requires '--index <INDEXES>'"},
        Refusal{"upgrade --only-indexes --index a --servers-config s", "cannot be used with"},
        Refusal{"upgrade --only-indexes --index a --default-servers-config d",
                "cannot be used with"},
        Refusal{"upgrade --next-boot", "requires '--firmware <FIRMWARE>'"},
        Refusal{"upgrade --next-boot --firmware v --no-activate",
                "cannot be used with '--no-activate'"},
        Refusal{"upgrade --firmware a/b", "invalid ORV version 'a/b'"},
        Refusal{"upgrade --base 0", "invalid base selector `0`"},
        Refusal{"upgrade --base=-1", "invalid base selector `-1`"},
        Refusal{"upgrade --base Latest", "invalid base selector `Latest`"},
        Refusal{"upgrade --base next", "invalid base selector `next`"},
        Refusal{"upgrade --base 4294967296", "invalid base selector `4294967296`"},
        Refusal{"activate --generation 0", "invalid generation selector '0'"},
        Refusal{"activate --generation previous", "invalid generation selector 'previous'"},
        Refusal{"gc --keep-generations 4294967296", "--keep-generations <KEEP_GENERATIONS>"},
        Refusal{"gc --keep-days 0x10", "'0x10'"}, Refusal{"gc --keep-days -1", "--keep-days"},
        Refusal{"gc --protected-generation 1 --protected-generation x", "'x'"},
        Refusal{"init --tarball t", "requires '--profile-path <PROFILE_PATH>'"},
        Refusal{"init --profile-path p", "requires '--tarball <TARBALL>'"},
        Refusal{"init --tarball t --profile-path p --download-dir /mnt/data", "--download-dir"},
        Refusal{"init --tarball t --profile-path p --firmware v", "--firmware"},
        Refusal{"init --tarball t --profile-path p --no-verify-signature", "--no-verify-signature"},
        Refusal{"register-server --id a --index-public-key k", "must be given"},
        Refusal{"register-server --id a --index-public-key k --feed-url http://h/f --index-url "
                "http://h/i",
                "cannot be used with"},
        Refusal{"register-server --id a --index-public-key k --feed-url http://h/f --cache-url c",
                "requires '--cache-public-key <CACHE_PUBLIC_KEY>'"},
        Refusal{"register-server --id a --index-public-key k --feed-url http://h/f "
                "--cache-public-key k",
                "requires '--cache-url <CACHE_URL>'"},
        Refusal{"register-server --index-public-key k --feed-url http://h/f", "--id <ID>"},
        Refusal{"register-server --id a --feed-url http://h/f", "--index-public-key"},
        Refusal{"register-server --id a --index-public-key k --feed-url ftp://cache",
                "--feed-url 'ftp://cache' has unsupported scheme 'ftp'"},
        Refusal{"register-server --id a --index-public-key k --index-url ftp://cache",
                "--index-url 'ftp://cache' has unsupported scheme 'ftp'"},
        Refusal{"register-server --id a --index-public-key k --feed-url http://h/f "
                "--factory-base-url ftp://cache",
                "--factory-base-url 'ftp://cache' has unsupported scheme 'ftp'"},
        Refusal{"register-server --id a --index-public-key k --feed-url http://h/f --priority "
                "4294967296",
                "4294967296"},
        Refusal{"register-server --id a --index-public-key k --feed-url http://h/f --priority=-1",
                "-1 is not in 0..=4294967295"},
        Refusal{"register-server --id a --index-public-key k --feed-url http://h/f --priority -1",
                "a value is required for '--priority <PRIORITY>'"},
        Refusal{"sign-init-tarball --secret-key k", "<TARBALL>"},
        Refusal{"sign-init-tarball t", "--secret-key <SECRET_KEY>"},
        Refusal{"sign-init-tarball --secret-key k a b", "b"}));

// A date-like version is accepted; the empty string, kinds of whitespace and a slash are each
// refused with the value quoted in "invalid ORV version '...'".
TEST(CliFirmware, ValueChecks) {
  EXPECT_EQ(command<Upgrade>("upgrade --firmware 2024-05-01").firmware, "2024-05-01");
  for (std::string bad : {std::string(""), std::string("a b"), std::string("v1\t"),
                          std::string("a\xc2\xa0"
                                      "b"),
                          std::string("x/y")}) {
    CliExit exit = refused({"tep-nix-cli", "upgrade", "--firmware", bad});
    EXPECT_EQ(exit.status, 2);
    EXPECT_NE(exit.err.find("invalid ORV version '" + bad + "'"), std::string::npos) << exit.err;
  }
  // Other control characters pass.
  EXPECT_EQ(parse_command_line({"tep-nix-cli", "init", "--firmware", "a\x01"}).index(), 0u);
  // Only path values may be other than UTF-8.
  EXPECT_EQ(refused({"tep-nix-cli", "upgrade", "--install", "\xff"}).status, 2);
  // Unlike --install just above, which refuses a byte that is not valid UTF-8, the path option
  // --install-from keeps it byte for byte.
  Cli cli =
      parsed(std::vector<std::string>{"tep-nix-cli", "upgrade", "--install-from", "/tmp/\xff"});
  EXPECT_EQ(std::get<Upgrade>(cli.command).install_from, Path("/tmp/\xff"));
}

// The global --log-format is read before or after the subcommand and defaults to Human.
TEST(CliParse, GlobalFormatBeforeOrAfterTheSubcommand) {
  EXPECT_EQ(parsed("--log-format internal-json gc").log_format, ProgressFormat::InternalJson);
  EXPECT_EQ(parsed("gc --log-format internal-json").log_format, ProgressFormat::InternalJson);
  EXPECT_EQ(parsed("gc").log_format, ProgressFormat::Human);
}

TEST(CliParse, ProfileCommandsDefaultsAndLists) {
  auto add = command<AddPackages>("add-packages --name a --name b --version 1");
  EXPECT_EQ(add.name, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(add.version, (std::vector<std::string>{"1"}));
  EXPECT_TRUE(add.store_path.empty());
  EXPECT_EQ(add.base, BaseSelector::current());
  // Without options, add-packages uses a fixed profile directory, a hooks directory named "hooks",
  // no hooks override, and activation enabled.
  EXPECT_EQ(add.common.profile_dir, Path("/nix/var/nix/gcroots/profiles/tep"));
  EXPECT_EQ(add.common.hooks_dir, "hooks");
  EXPECT_FALSE(add.common.hooks_override_path);
  EXPECT_FALSE(add.common.no_activate);
  // One value per occurrence, never split.
  EXPECT_EQ(command<AddPackages>("add-packages --name=a,b").name,
            (std::vector<std::string>{"a,b"}));

  auto build = command<BuildProfile>(
      "build-profile --index i.json --system-package s --profile-dir p --no-activate");
  EXPECT_EQ(build.index, Path("i.json"));
  EXPECT_EQ(build.profile_dir, Path("p"));
  EXPECT_EQ(build.hooks_dir, "hooks");
  EXPECT_TRUE(build.no_activate);
  EXPECT_EQ(command<ResetProfile>("reset-profile --index i --system-package s").common.hooks_dir,
            "hooks");

  // Repeated --index values keep their order and text, "name=url" forms included; "+3" is read as
  // 3 for --base.
  auto up = command<Upgrade>(
      "upgrade --index a --index b=file:///x --index c --only-indexes --base +3 --install p "
      "--hooks-dir h --hooks-override-path o");
  EXPECT_EQ(up.indexes, (std::vector<std::string>{"a", "b=file:///x", "c"}));
  EXPECT_TRUE(up.only_indexes);
  EXPECT_FALSE(up.servers_config);
  EXPECT_FALSE(up.default_servers_config);
  EXPECT_EQ(up.base, BaseSelector::of_number(3));
  EXPECT_EQ(up.common.hooks_dir, "h");
  EXPECT_EQ(up.common.hooks_override_path, Path("o"));
  // 4294967295, the largest 32-bit unsigned value, is accepted, one below the value refused among
  // the usage errors.
  EXPECT_EQ(command<Upgrade>("upgrade --base 4294967295").base,
            BaseSelector::of_number(4294967295u));
  auto next = command<Upgrade>("upgrade --next-boot --firmware v1");
  EXPECT_TRUE(next.next_boot);
  EXPECT_EQ(next.firmware, "v1");
}

TEST(CliParse, StoreAndMaintenanceCommands) {
  auto init = command<Init>("init --tarball t --profile-path p");
  EXPECT_EQ(init.tarball, Path("t"));
  EXPECT_EQ(init.servers_config, Path("/etc/nix-upgrade/servers.json"));
  EXPECT_EQ(init.download_dir, Path("/mnt/data"));
  EXPECT_EQ(init.data_partition, Path("/dev/mmcblk0p4"));

  // "+7" and "010" parse as decimal 7 and 10, so a leading zero does not mean octal.
  auto gc = command<Gc>(
      "gc --keep-generations +7 --keep-days 0 --protected-generation 5 --protected-generation 010");
  EXPECT_FALSE(gc.gc_config);
  EXPECT_EQ(gc.keep_generations, 7u);
  EXPECT_EQ(gc.keep_days, 0u);
  EXPECT_EQ(gc.protected_generations, (std::vector<std::uint32_t>{5, 10}));
  EXPECT_EQ(command<Gc>("gc --keep-days 4294967295").keep_days, 4294967295u);

  auto prepare = command<PrepareDataPartition>("prepare-data-partition");
  EXPECT_EQ(prepare.data_partition, Path("/dev/mmcblk0p4"));
  EXPECT_EQ(prepare.data_dir, Path("/mnt/data"));

  auto mount = command<Mount>("mount");
  EXPECT_EQ(mount.source, Path("/mnt/data/nix"));
  EXPECT_EQ(mount.target, Path("/nix"));
  auto is_init = command<IsInitialized>("is-initialized");
  EXPECT_EQ(is_init.data_dir, Path("/mnt/data"));
  EXPECT_EQ(is_init.nix_dir, Path("/nix"));

  // Without --generation the selector stays empty; "next" gives GenerationSelector::next().
  EXPECT_FALSE(command<Activate>("activate").generation);
  EXPECT_EQ(command<Activate>("activate --generation next").generation, GenerationSelector::next());
  auto list = command<ListPackages>("list-packages");
  EXPECT_FALSE(list.profile_dir);
  EXPECT_EQ(list.format, ListFormat::Human);
  EXPECT_EQ(command<ListPackages>("list-packages --format json").format, ListFormat::Json);
}

TEST(CliParse, ServerAndSigningCommands) {
  // register-server with --index-url instead of --feed-url; priority defaults to 50 and --optional
  // to off.
  auto reg = command<RegisterServer>(
      "register-server --id dev --index-url http://h:8080/idx/ --index-public-key k:AAAA");
  EXPECT_EQ(reg.index_url, "http://h:8080/idx/");
  EXPECT_FALSE(reg.feed_url);
  EXPECT_EQ(reg.priority, 50u);
  EXPECT_EQ(reg.servers_config, Path("/etc/nix-upgrade/servers.json"));
  EXPECT_EQ(reg.nix_conf, Path("/etc/nix/nix.conf"));
  EXPECT_FALSE(reg.optional);
  // The top of the priority range together with the flags the first invocation left off.
  auto reg2 = command<RegisterServer>(
      "register-server --id dev --feed-url file:///srv/feed.json --index-public-key k "
      "--priority 4294967295 --optional --exclusive --cache-url http://c --cache-public-key c:k");
  EXPECT_EQ(reg2.priority, 4294967295u);
  EXPECT_TRUE(reg2.optional);
  EXPECT_TRUE(reg2.exclusive);
  EXPECT_EQ(reg2.cache_url, "http://c");
  EXPECT_EQ(command<RegisterServer>("register-server --id a --index-public-key k --feed-url "
                                    "http://h/f --priority 0")
                .priority,
            0u);

  auto clear = command<ClearServers>("clear-servers --default-servers-config d");
  EXPECT_EQ(clear.default_servers_config, Path("d"));

  // A positional value named like a subcommand stays a value.
  auto sign = command<SignInitTarball>("sign-init-tarball upgrade --secret-key k");
  // "upgrade" after sign-init-tarball is taken as the tarball path, not as a subcommand.
  EXPECT_EQ(sign.tarball, Path("upgrade"));
  EXPECT_EQ(sign.secret_key, Path("k"));
  // After "--", "-t" is a positional value rather than an option.
  EXPECT_EQ(command<SignInitTarball>("sign-init-tarball --secret-key k -- -t").tarball, Path("-t"));
}

TEST(CliParse, ValuesAreKeptByteForByte) {
  // Every value, positional or not, in both option forms, reaches the record unchanged, whatever
  // its first byte.
  const std::string odd = "\x01k";
  // The same value, starting with byte 0x01, is used both as an option value and as the positional
  // tarball.
  Cli cli = parsed(
      std::vector<std::string>{"tep-nix-cli", "sign-init-tarball", "--secret-key", odd, odd});
  ASSERT_TRUE(std::holds_alternative<SignInitTarball>(cli.command));
  EXPECT_EQ(std::get<SignInitTarball>(cli.command).secret_key, Path(odd));
  EXPECT_EQ(std::get<SignInitTarball>(cli.command).tarball, Path(odd));
  // The "--id=" form carries the same value, so both option spellings are covered.
  cli = parsed(std::vector<std::string>{"tep-nix-cli", "register-server", "--id=" + odd,
                                        "--index-url", "http://h/", "--index-public-key", odd});
  ASSERT_TRUE(std::holds_alternative<RegisterServer>(cli.command));
  EXPECT_EQ(std::get<RegisterServer>(cli.command).id, odd);
  EXPECT_EQ(std::get<RegisterServer>(cli.command).index_public_key, odd);
}

TEST(CliParse, AnEmptyValueAfterTheEqualsSignIsAValue) {
  // "--servers-config=" gives an empty path, and the following --exclusive is still read as a flag
  // rather than consumed as a value.
  auto reg = command<RegisterServer>(
      "register-server --id a --index-public-key k --feed-url http://h/f --servers-config= "
      "--exclusive");
  EXPECT_EQ(reg.servers_config, Path(""));
  EXPECT_TRUE(reg.exclusive);
  reg = command<RegisterServer>(
      "register-server --id= --exclusive --index-public-key k --feed-url http://h/f");
  EXPECT_EQ(reg.id, "");
  EXPECT_TRUE(reg.exclusive);
  // The empty value then meets its own check.
  CliExit exit = refused(words("upgrade --firmware= --no-activate"));
  EXPECT_EQ(exit.status, 2);
  EXPECT_TRUE(exit.err.starts_with(
      "error: invalid value '' for '--firmware <FIRMWARE>': invalid ORV version ''\n"))
      << exit.err;
}

TEST(CliExits, UsageErrorsShowControlCharactersOfAValueEscaped) {
  struct Case {
    std::vector<std::string> argv;
    std::string first_line;
  };
  // The three cases cover a value check, the parser's unexpected-argument text and an unrecognized
  // subcommand.
  const Case cases[] = {
      // a refusal of the value check
      {{"tep-nix-cli", "upgrade", "--firmware", "a\x1b[2J\x01\r b"},
       "error: invalid value 'a\\u{1b}[2J\\u{1}\\r b' for '--firmware <FIRMWARE>': invalid ORV "
       "version 'a\\u{1b}[2J\\u{1}\\r b'"},
      // a refusal of the parser, which quotes the argument with its first byte
      {{"tep-nix-cli", "sign-init-tarball", "--secret-key", "k", "t", "\x01\x01x\n"},
       "error: The following argument was not expected: \\u{1}\\u{1}x\\n"},
      {{"tep-nix-cli", "frobnicate\x1b[A\xc2\x9b"},
       "error: unrecognized subcommand 'frobnicate\\u{1b}[A\\u{9b}'"},
  };
  for (const Case& c : cases) {
    CliExit exit = refused(c.argv);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.err.substr(0, exit.err.find('\n')), c.first_line);
  }
}

// Help marks required options and positionals with REQUIRED, and the usage line of a usage error
// shows the positional the same way.
TEST(CliHelp, RequiredArgumentsAreShownAsRequired) {
  std::string sign = refused(words("sign-init-tarball --help")).out;
  EXPECT_NE(sign.find("Usage: tep-nix-cli sign-init-tarball [OPTIONS] TARBALL\n"),
            std::string::npos)
      << sign;
  EXPECT_NE(sign.find("\n  TARBALL REQUIRED            Tarball to sign\n"), std::string::npos)
      << sign;
  EXPECT_NE(sign.find("\n  --secret-key SECRET_KEY REQUIRED\n"), std::string::npos) << sign;
  // The usage line of a usage error shows it too.
  EXPECT_NE(refused(words("sign-init-tarball t")).err.find("[OPTIONS] TARBALL\n"),
            std::string::npos);
  // --index is also marked required in build-profile's help, while the missing --profile-dir below
  // is refused by a later check with the parser's wording.
  std::string build = refused(words("help build-profile")).out;
  EXPECT_NE(build.find("\n  --index INDEX REQUIRED      Path to"), std::string::npos) << build;
  // Not enforced by the parser: the refusal stays ours.
  EXPECT_TRUE(refused(words("build-profile --index i --system-package s"))
                  .err.starts_with("error: the following required argument was not provided: "
                                   "--profile-dir <PROFILE_DIR>\n"));
}

// An option the parser does not know, placed before the subcommand, gives a fixed three-part
// error: the argument, the top-level usage line and the hint to try --help. --version is one such
// option.
TEST(CliExits, AnUnknownArgumentBeforeTheSubcommandIsNamed) {
  for (const char* arg : {"--version", "--bogus", "-x"}) {
    CliExit exit = refused({"tep-nix-cli", arg, "gc"});
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.err, std::string("error: unexpected argument '") + arg +
                            "' found\n\nUsage: tep-nix-cli [OPTIONS] SUBCOMMAND\n\nFor more "
                            "information, try '--help'.\n");
  }
  // With no subcommand after it, --version is refused in the same way.
  EXPECT_TRUE(refused({"tep-nix-cli", "--version"})
                  .err.starts_with("error: unexpected argument '--version' found\n"));
}

}  // namespace
}  // namespace tep_nix::cli
