/*
 * Tests parse against one small program: a global flag and a two-line global value option, a
 * subcommand run with a required short option, a required positional and a trailing list, and a
 * subcommand bare with nothing. Help texts are compared byte for byte, and usage errors come from
 * a table of words, expected message and usage line. One successful line checks that every value
 * reaches the extraction. run puts the program path in front of the words, and exit_of fails the
 * test when a line parses.
 */
#include "platform/cli/parse.hpp"

#include <gtest/gtest.h>

namespace platform::cli {
namespace {

// A small program with every kind of option: the global flag may follow the subcommand name,
// the value option just fills the help's first column and has a two-line description.
constexpr Opt kFlag{"-f,--flag", nullptr, Kind::Flag, "A flag"};
// Its first-column text leaves no room for the description on the same line, so both description
// lines start on lines of their own.
constexpr Opt kWide{"--a-long-option", "WIDE", Kind::Value, "First line\nsecond line", "default"};
constexpr Opt kCount{.name = "-c", .value_name = "N", .kind = Kind::Value, .required = true};
constexpr Opt kFirst{.name = "FIRST", .kind = Kind::Positional, .required = true};
constexpr Opt kRest{.name = "REST", .kind = Kind::Trailing};
constexpr const Opt* kRunOpts[] = {&kCount, &kFirst, &kRest};
constexpr Command kRun{"run", "Runs", kRunOpts};
constexpr Command kBare{"bare", "", {}};
constexpr const Opt* kGlobals[] = {&kFlag, &kWide};
constexpr const Command* kCommands[] = {&kRun, &kBare};
// Globals may follow the subcommand name, and missing required options and positionals are
// reported by the parser.
constexpr Program kProgram{"prog",
                           "About prog",
                           kGlobals,
                           kCommands,
                           {.globals_after_subcommand = true, .parser_reports_missing = true}};

const Program& program() { return kProgram; }

// argv[0] is "prog", the declared name, so help and usage show "prog" either way.
std::variant<Parsed, Exit> run(std::vector<std::string> words) {
  words.insert(words.begin(), "prog");
  return parse(program(), words);
}

// When the words parse, records a failure and returns an empty Exit.
Exit exit_of(std::vector<std::string> words) {
  auto r = run(words);
  if (auto* exit = std::get_if<Exit>(&r)) return *exit;
  ADD_FAILURE() << "parsed";
  return {};
}

TEST(Help, ListsOptionsAndSubcommandsInColumns) {
  Exit e = exit_of({"--help"});
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
  EXPECT_EQ(e.out,
            "About prog\n"
            "Usage: prog [OPTIONS] SUBCOMMAND\n"
            "\n"
            "Options:\n"
            "  -h,--help                   Print this help message and exit\n"
            "  -f,--flag                   A flag\n"
            "  --a-long-option WIDE=default\n"
            "                              First line\n"
            "                              second line\n"
            "\n"
            "Subcommands:\n"
            "  run                         Runs\n"
            "  bare                        \n"
            "  help                        Print this message or the help of the given "
            "subcommand\n"
            "\n");
  // A bare invocation shows the same help as a usage error.
  Exit bare = std::get<Exit>(parse(program(), {"prog"}));
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, e.out);
}

TEST(Help, OfASubcommandShowsItsPositionalsAndRequiredOptions) {
  const char* expected =
      "Runs\n"
      "Usage: prog run [OPTIONS] FIRST [REST...]\n"
      "\n"
      "Positionals:\n"
      "  FIRST REQUIRED              \n"
      "  REST ...                    \n"
      "\n"
      "Options:\n"
      "  -h,--help                   Print this help message and exit\n"
      "  -c N REQUIRED               \n"
      "\n";
  // The --help flag and the help subcommand give the same text: the subcommand's about line, its
  // positionals and its own options, with no globals.
  EXPECT_EQ(exit_of({"run", "--help"}).out, expected);
  EXPECT_EQ(exit_of({"help", "run"}).out, expected);
  // Help wins over every usage error found after the arguments are read.
  EXPECT_EQ(exit_of({"run", "--nope", "-h"}).out, expected);
  // A help flag before the subcommand name still shows that subcommand's help, not the program's.
  EXPECT_EQ(exit_of({"-h", "run"}).out, expected);
}

struct Refused {
  std::vector<std::string> words;
  const char* problem;  // the message after "error: "
  const char* usage;
};

TEST(Parse, UsageErrorsOfTheWholeLine) {
  const char* run_usage = "Usage: prog run [OPTIONS] FIRST [REST...]\n";
  const char* top_usage = "Usage: prog [OPTIONS] SUBCOMMAND\n";
  // "-f" alone chooses no subcommand, so its error and usage are the program's; each later line is
  // refused at the level of the subcommand it names. In "run x -fc", the cluster ends with -c and
  // no word follows, so preparing passes it on and the matcher reports the missing N.
  const std::vector<Refused> refused = {
      {{"-f"}, "A subcommand is required", top_usage},
      {{"run"}, "-c is required", run_usage},
      {{"run", "-c", "1"}, "FIRST is required", run_usage},
      // a value missing at the end beats help
      {{"run", "-h", "-c"}, "-c: 1 required N missing", run_usage},
      {{"run", "x", "-fc"}, "-c: 1 required N missing", run_usage},
      // named last to first
      {{"bare", "a", "--nope", "b"},
       "The following arguments were not expected: b --nope a",
       "Usage: prog bare [OPTIONS]\n"},
      {{"bare", "a"}, "The following argument was not expected: a", "Usage: prog bare [OPTIONS]\n"},
      {{"help", "run", "bare"},
       "The following argument was not expected: bare",
       "Usage: prog help [OPTIONS] [SUBCOMMAND]\n"},
  };
  for (const auto& r : refused) {
    Exit e = exit_of(r.words);
    EXPECT_EQ(e.status, 2) << r.words.back();
    // Each usage error is the error line, a blank line, the usage, a blank line and the hint.
    EXPECT_EQ(e.err, std::string("error: ") + r.problem + "\n\n" + r.usage +
                         "\nFor more information, try '--help'.\n");
  }
}

TEST(Parse, ClustersFallThroughToGlobalsAndDashDigitIsAValue) {
  // "-fc" gives -f, a global found after the subcommand, and -c, which takes "3" as the next word.
  // "-5" names no option and, since dash_is_option is not set, is passed to the matcher, which
  // puts it in REST with "y". "--a-long-option=w" is split into name and value.
  auto r = run({"run", "-fc", "3", "x", "-5", "--a-long-option=w", "y"});
  auto* parsed = std::get_if<Parsed>(&r);
  ASSERT_NE(parsed, nullptr) << std::get<Exit>(r).err;
  // Index 0 is run, the first entry of kCommands.
  EXPECT_EQ(parsed->command, 0u);
  EXPECT_TRUE(parsed->values.flag(kFlag));
  EXPECT_EQ(parsed->values.raw(kCount), "3");
  EXPECT_EQ(parsed->values.raw(kFirst), "x");
  EXPECT_EQ(parsed->values.raws(kRest), (std::vector<std::string>{"-5", "y"}));
  EXPECT_EQ(parsed->values.raw(kWide), "w");
}

}  // namespace
}  // namespace platform::cli
