/*
 * Tests parse_command_line, whose result is either an Args holding the chosen subcommand's struct
 * or a CliExit with an exit status, stdout text and stderr text. The helpers put a program path in
 * front of each word list and pull out the alternative a test expects, turning a wrong alternative
 * into a non-fatal test failure. Refusals are checked from one table: each must give status 2,
 * print nothing to stdout, and put "error: " plus the problem, followed by the usage text, on
 * stderr. Help requests must reach stdout with status 0, while a bare invocation puts help on
 * stderr with status 2.
 */
#include "open/orv-tools/src/cli.hpp"

#include <gtest/gtest.h>

namespace orv_tools {
namespace {

// The words stand for the arguments after argv[0]; a program path is inserted as the first
// element, so no test has to repeat it.
std::variant<Args, CliExit> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/bin/orv-tools");
  return parse_command_line(words);
}

// A refusal is recorded with its stderr text, and a default Args is returned so the test carries
// on and fails on its own expectations instead of throwing from std::get.
Args accepted(std::vector<std::string> words) {
  auto r = parse(words);
  if (auto* exit = std::get_if<CliExit>(&r)) {
    ADD_FAILURE() << "refused: " << exit->err;
    return {};
  }
  return std::get<Args>(r);
}

// A different subcommand than T gives a value-initialized T after the failure, so the caller's
// checks compare against defaults instead of crashing.
template <class T>
T command_of(std::vector<std::string> words) {
  Args args = accepted(std::move(words));
  const T* c = std::get_if<T>(&args.command);
  if (c == nullptr) {
    ADD_FAILURE() << "another subcommand was chosen";
    return {};
  }
  return *c;
}

// One refused command line: its words without argv[0], and the text that the stderr message must
// begin with right after "error: ".
struct Refused {
  std::vector<std::string> words;
  const char* problem;  // the message after "error: "
};

TEST(CommandLine, UsageErrorsEndWithStatusTwoAndNameTheProblem) {
  const std::vector<Refused> refused = {
      {{"-v"}, "A subcommand is required"},
      {{"--version"}, "unexpected argument '--version' found"},
      // a top-level flag after the subcommand
      {{"print-env", "--factory-config", "f", "n", "-v"}, "unexpected argument '-v' found"},
      {{"-v", "-v", "wfi", "1"}, "the argument '--verbose' cannot be used multiple times"},
      {{"-vv", "wfi", "1"}, "the argument '--verbose' cannot be used multiple times"},
      {{"netcat", "-w", "5", "-w", "6", "h", "80"},
       "the argument '-w' cannot be used multiple times"},
      {{"copy", "a", "b", "--rootfs-name", "x", "--rootfs-name", "y"},
       "the argument '--rootfs-name' cannot be used multiple times"},
      {{"run-and-watch", "--oom-score-adj", "1001", "/bin/prog"},
       "invalid value '1001' for '--oom-score-adj': expected a decimal integer from -1000 to 1000"},
      {{"run-and-watch", "--oom-score-adj", "-1001", "/bin/prog"},
       "invalid value '-1001' for '--oom-score-adj': expected a decimal integer from -1000 to "
       "1000"},
      {{"run-and-watch", "--oom-score-adj", "0x10", "/bin/prog"}, "invalid value '0x10'"},
      // an option name in a positional slot
      {{"run-and-watch", "/bin/prog", "--flag"}, "unexpected argument '--flag' found"},
      {{"run-and-watch", "/bin/prog", "-5"}, "unexpected argument '-5' found"},
      {{"netcat", "h", "65536"},
       "invalid value '65536' for 'PORT': expected a decimal integer from 0 to 65535"},
      {{"netcat", "h", "-1"}, "unexpected argument '-1' found"},
      {{"netcat", "h", "0x50"}, "invalid value '0x50' for 'PORT'"},
      {{"netcat", "h", "80", "-w", "4294967296"},
       "invalid value '4294967296' for '-w': expected a decimal integer from 0 to 4294967295"},
      {{"netcat", "h", "80", "-w", "-5"}, "a value is required for '-w' but none was supplied"},
      {{"netcat", "h"}, "PORT is required"},
      // an option name where a value belongs
      {{"copy", "--backup-dir", "-x", "a", "b"},
       "a value is required for '--backup-dir' but none was supplied"},
      {{"create-stock-conf"}, "-o is required"},
      {{"print-env", "NAME"}, "--factory-config is required"},
      // text must be UTF-8
      {{"wfi", std::string("\xff\xfe")}, "invalid UTF-8 was detected in the value of 'PIN'"},
      {{"netcat", std::string("h\xc3"), "80"}, "invalid UTF-8 was detected in the value of 'HOST'"},
      {{"print-env", "--factory-config", "f", std::string("\x80")},
       "invalid UTF-8 was detected in the value of 'NAME'"},
      {{"copy", "a", "b", "--rootfs-name", std::string("\xff")},
       "invalid UTF-8 was detected in the value of '--rootfs-name'"},
      // flags take no value
      {{"--verbose=true", "wfi", "1"},
       "unexpected value 'true' for '--verbose' found; no more were expected"},
      {{"frobnicate"}, "unrecognized subcommand 'frobnicate'"},
      {{"help", "frobnicate"}, "unrecognized subcommand 'frobnicate'"},
  };
  // Every row must be refused; the joined words are streamed into each check so a failing row can
  // be told apart from the others.
  for (const auto& row : refused) {
    auto r = parse(row.words);
    auto* exit = std::get_if<CliExit>(&r);
    std::string shown;
    for (const auto& w : row.words) shown += w + " ";
    ASSERT_NE(exit, nullptr) << "accepted: " << shown;
    EXPECT_EQ(exit->status, 2) << shown;
    EXPECT_TRUE(exit->out.empty()) << shown;
    // Only a prefix is compared, so a row may give just the start of the message, as the "0x10"
    // row does; the usage line must still appear somewhere after it.
    EXPECT_TRUE(exit->err.starts_with(std::string("error: ") + row.problem)) << shown << exit->err;
    EXPECT_NE(exit->err.find("Usage: orv-tools"), std::string::npos) << shown << exit->err;
  }
}

// Six spellings of a help request, including "help <sub>", "<sub> --help" and "-h" after a
// top-level flag, each with status 0 and nothing on stderr.
TEST(CommandLine, HelpGoesToStdoutWithStatusZero) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"--help"}, {"-h"}, {"help"}, {"help", "netcat"},
        {"netcat", "--help"}, {"-q", "copy", "-h"}}) {
    auto r = parse(words);
    auto* exit = std::get_if<CliExit>(&r);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->status, 0);
    EXPECT_TRUE(exit->err.empty());
    EXPECT_NE(exit->out.find("Usage: orv-tools"), std::string::npos) << exit->out;
  }
  // "help netcat" prints that subcommand's own help: its description and its own usage line.
  auto netcat = std::get<CliExit>(parse({"help", "netcat"}));
  EXPECT_NE(netcat.out.find("TCP/IP swiss army knife"), std::string::npos);
  EXPECT_NE(netcat.out.find("Usage: orv-tools netcat"), std::string::npos);
}

// With no arguments at all, help goes to stderr with status 2, and the subcommand list is part of
// it (run-and-watch is checked). The argv[0] path differs from the one parse inserts.
TEST(CommandLine, BareInvocationPrintsHelpOnStderr) {
  auto exit = std::get<CliExit>(parse_command_line({"/sbin/orv-tools"}));
  EXPECT_EQ(exit.status, 2);
  EXPECT_TRUE(exit.out.empty());
  EXPECT_NE(exit.err.find("Usage: orv-tools"), std::string::npos);
  EXPECT_NE(exit.err.find("run-and-watch"), std::string::npos);
}

// Each name is searched as "\n  name ", at the start of an indented line and followed by a space,
// so a name inside another word or line does not match. Each position must be greater than the one
// before; the first can never be at 0 because of the leading newline.
TEST(CommandLine, HelpListsSubcommandsInDeclarationOrder) {
  std::string help = std::get<CliExit>(parse({"--help"})).out;
  std::size_t last = 0;
  for (const char* name : {"copy", "wfi", "run-and-watch", "netcat", "daemonize",
                           "create-stock-conf", "create-factory-conf", "print-env"}) {
    std::size_t at = help.find(std::string("\n  ") + name + " ");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
}

// Top-level flags come before the subcommand, combined as in "-lq" or written long; a flag that is
// not given stays false.
TEST(CommandLine, TopLevelFlags) {
  Args args = accepted({"-q", "-v", "print-env", "--factory-config", "f.json", "NAME"});
  EXPECT_TRUE(args.quiet);
  EXPECT_TRUE(args.verbose);
  EXPECT_FALSE(args.log_to_file);
  args = accepted({"-lq", "wfi", "17"});
  EXPECT_TRUE(args.log_to_file);
  EXPECT_TRUE(args.quiet);
  EXPECT_FALSE(args.verbose);
  args = accepted({"--log-to-file", "--verbose", "wfi", "17"});
  EXPECT_TRUE(args.log_to_file);
  EXPECT_TRUE(args.verbose);
}

// With only the two positionals given, backup_dir stays empty, rootfs_name is "rootfs" and
// remove_list_name is "remove.list".
TEST(CommandLine, CopyDefaultsAndRawPaths) {
  auto c = command_of<CommandCopy>({"copy", "rel/src", "/dst"});
  EXPECT_EQ(c.source, "rel/src");
  EXPECT_EQ(c.dest, "/dst");
  EXPECT_FALSE(c.backup_dir);
  EXPECT_EQ(c.rootfs_name, "rootfs");
  EXPECT_EQ(c.remove_list_name, "remove.list");

  // Path arguments take bytes that are not UTF-8 and keep them unchanged, compared through
  // native(); text values such as --rootfs-name are refused in the table above.
  std::string odd("s\xff\xfe");
  c = command_of<CommandCopy>({"copy", odd, "d", "--backup-dir", odd, "--rootfs-name", "r",
                               "--remove-list-name=list"});
  EXPECT_EQ(c.source.native(), odd);
  ASSERT_TRUE(c.backup_dir);
  EXPECT_EQ(c.backup_dir->native(), odd);
  EXPECT_EQ(c.rootfs_name, "r");
  EXPECT_EQ(c.remove_list_name, "list");
}

// "--backup-dir=" gives an engaged optional holding an empty path and does not take the next word,
// so "src" and "dst" stay the positionals; "--rootfs-name" followed by "" behaves the same way.
TEST(CommandLine, EmptyOptionValuesAreValuesAndTakeNoPositional) {
  auto c = command_of<CommandCopy>({"copy", "--backup-dir=", "src", "dst"});
  ASSERT_TRUE(c.backup_dir);
  EXPECT_EQ(c.backup_dir->native(), "");
  EXPECT_EQ(c.source, "src");
  EXPECT_EQ(c.dest, "dst");
  c = command_of<CommandCopy>({"copy", "--rootfs-name", "", "src", "dst"});
  EXPECT_EQ(c.rootfs_name, "");
  EXPECT_EQ(c.source, "src");

  // A third positional stays a usage error instead of shifting the others.
  auto r = parse({"copy", "--backup-dir=", "a", "b", "c"});
  auto* exit = std::get_if<CliExit>(&r);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->status, 2);
  // An empty value for --oom-score-adj is no decimal integer, so this line is refused.
  r = parse({"run-and-watch", "--oom-score-adj=", "5", "/bin/prog"});
  exit = std::get_if<CliExit>(&r);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->status, 2);
}

// Words after the executable become its arguments in order; with none given, args is empty and
// oom_score_adj is unset.
TEST(CommandLine, RunAndWatchArguments) {
  auto r = command_of<CommandRunAndWatch>({"run-and-watch", "/bin/prog", "a", "b"});
  EXPECT_EQ(r.executable, "/bin/prog");
  EXPECT_EQ(r.args, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(r.oom_score_adj);

  r = command_of<CommandRunAndWatch>({"run-and-watch", "/bin/prog"});
  EXPECT_TRUE(r.args.empty());

  // Both ends of the range from -1000 to 1000 are accepted, as a separate word and in "=" form.
  r = command_of<CommandRunAndWatch>({"run-and-watch", "--oom-score-adj", "-1000", "/bin/prog"});
  EXPECT_EQ(r.oom_score_adj, -1000);
  r = command_of<CommandRunAndWatch>({"run-and-watch", "--oom-score-adj=1000", "/bin/prog"});
  EXPECT_EQ(r.oom_score_adj, 1000);

  // "--" lets words that start with a dash through as arguments; placed before the executable, it
  // is consumed and not passed on.
  r = command_of<CommandRunAndWatch>({"run-and-watch", "/bin/prog", "--", "--flag", "-x"});
  EXPECT_EQ(r.args, (std::vector<std::string>{"--flag", "-x"}));
  r = command_of<CommandRunAndWatch>({"run-and-watch", "--", "/bin/prog", "-x"});
  EXPECT_EQ(r.executable, "/bin/prog");
  EXPECT_EQ(r.args, (std::vector<std::string>{"-x"}));

  // Subcommand names and a lone "-" are ordinary arguments of the watched program.
  r = command_of<CommandRunAndWatch>({"run-and-watch", "/bin/prog", "copy", "help", "-"});
  EXPECT_EQ(r.args, (std::vector<std::string>{"copy", "help", "-"}));
  std::string raw("\xff\xfe");
  r = command_of<CommandRunAndWatch>({"run-and-watch", raw, raw});
  EXPECT_EQ(r.executable, raw);
  EXPECT_EQ(r.args, (std::vector<std::string>{raw}));
}

// Options may come before or after the positionals. Without -N and -w, shutdown_network_socket is
// false and timeout is unset.
TEST(CommandLine, NetcatNumbersAndFlags) {
  auto n = command_of<CommandNetcat>({"netcat", "-N", "-w", "5", "example.org", "80"});
  EXPECT_EQ(n.host, "example.org");
  EXPECT_EQ(n.port, 80);
  EXPECT_TRUE(n.shutdown_network_socket);
  EXPECT_EQ(n.timeout, 5u);

  n = command_of<CommandNetcat>({"netcat", "h", "0"});
  EXPECT_EQ(n.port, 0);
  EXPECT_FALSE(n.shutdown_network_socket);
  EXPECT_FALSE(n.timeout);

  // The largest values are accepted: 65535 for the port and 4294967295 for -w, one below the 65536
  // and 4294967296 refused in the table.
  n = command_of<CommandNetcat>({"netcat", "h", "65535", "-w", "4294967295"});
  EXPECT_EQ(n.port, 65535);
  EXPECT_EQ(n.timeout, 4294967295u);

  // Decimal, also with leading zeros: never octal.
  n = command_of<CommandNetcat>({"netcat", "h", "010", "-Nw7"});
  EXPECT_EQ(n.port, 10);
  EXPECT_EQ(n.timeout, 7u);
  EXPECT_TRUE(n.shutdown_network_socket);
}

TEST(CommandLine, OtherSubcommands) {
  EXPECT_EQ(command_of<CommandWfi>({"wfi", "gpio17"}).pin, "gpio17");
  // daemonize keeps a non-UTF-8 binary path as given, and passes "-d" after "--" through as an
  // argument.
  auto d = command_of<CommandDaemonize>({"daemonize", std::string("/bin/\xff"), "--", "-d"});
  EXPECT_EQ(d.bin, std::string("/bin/\xff"));
  EXPECT_EQ(d.args, (std::vector<std::string>{"-d"}));
  EXPECT_EQ(command_of<CommandCreateStockConf>({"create-stock-conf", "-o", "/tmp/s.json"})
                .stock_config_path,
            "/tmp/s.json");
  EXPECT_EQ(command_of<CommandCreateFactoryConf>({"create-factory-conf", "-o", "f.json"})
                .factory_config_path,
            "f.json");
  auto p = command_of<CommandPrintEnv>({"print-env", "--factory-config", "/tmp/f.json", "MAC"});
  EXPECT_EQ(p.factory_config_path, "/tmp/f.json");
  EXPECT_EQ(p.name, "MAC");
}

}  // namespace
}  // namespace orv_tools
