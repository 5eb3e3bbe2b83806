/*
 * Tests parse_nix_log_line, which reads one "@nix "-prefixed JSON line as an Actions variant
 * (start, stop, msg or result), along with the field_string and field_unsigned accessors and the
 * ErrorMessageCollector that collect_error_message fills line by line. A table test fixes which
 * lines are accepted, and a second test reads back every field of each variant. The capture tests
 * replay recorded nix-store output from the TEP_STORE_TESTDATA directory. They check that every
 * line parses, which errors and warnings are collected, and how summarize_command_failure orders
 * them. They also check the file-transfer starts and the announced download total that progress
 * reporting reads.
 */
#include "tep-nix/src/store/nix_log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "tep-nix/src/store/error_messages.hpp"

namespace tep_nix {
namespace {

// Which variant a line reads as: "start", "stop", "msg", "result", or "" for not an entry.
std::string kind_of(std::string_view line) {
  // The names must follow the order of the variant's alternatives, because the variant index picks
  // the name; a line that fails to parse gives "" so accepted and rejected lines share one table.
  auto a = parse_nix_log_line(line);
  if (!a) return "";
  const char* names[] = {"start", "stop", "msg", "result"};
  return names[a->entry.index()];
}

// The prefix must be "@nix" followed by at least one space or tab. Leading whitespace is rejected,
// and so is any trailing text other than whitespace. A repeated "action" or "id" is rejected, but
// a repeated unknown key is not. Null stands for an absent optional key but not for a required
// one, and "fields" must be an array.
TEST(ParseNixLogLine, AcceptsOnlyWellFormedEntries) {
  struct Case {
    std::string line;
    std::string kind;
  };
  // The range cases mark the boundaries: id may be 2^64-1 but not 2^64, line may not be 2^32, and
  // level may be 0 to 7. Activity types 100 and 112 are accepted while 99 and 113 are not; result
  // types 105 and 108 are accepted while 0 and 109 are not.
  const Case cases[] = {
      // The prefix and what surrounds the object.
      {R"(@nix {"action":"stop","id":1})", "stop"},
      {"@nix \t {\"action\":\"stop\",\"id\":1}  \t", "stop"},
      {R"(@nix{"action":"stop","id":1})", ""},
      {R"( @nix {"action":"stop","id":1})", ""},
      {R"(@nix {"action":"stop","id":1} x)", ""},
      {R"(@nix {"action":"stop","id":1}{})", ""},
      {"@nix ", ""},
      {"@nix", ""},
      {"@nix 1", ""},
      {"@nix {}", ""},
      {R"(@nix ["stop",1])", ""},
      {"finding garbage collector roots...", ""},
      // The tag.
      {R"(@nix {"id":1})", ""},
      {R"(@nix {"action":"begin","id":1})", ""},
      {R"(@nix {"action":1,"id":1})", ""},
      {R"(@nix {"action":"stop","action":"stop","id":1})", ""},
      // Required, optional, repeated and unknown keys.
      {R"(@nix {"action":"start","id":1,"level":0,"type":0})", ""},
      {R"(@nix {"action":"start","id":1,"level":0,"text":"","type":0})", "start"},
      {R"(@nix {"action":"start","id":1,"level":0,"text":"","type":0,"parent":null,"fields":null})",
       "start"},
      {R"(@nix {"action":"start","id":1,"id":2,"level":0,"text":"","type":0})", ""},
      {R"(@nix {"action":"stop","id":1,"x":[1,{"y":2}],"x":"again"})", "stop"},
      {R"(@nix {"action":"stop","id":null})", ""},
      {R"(@nix {"action":"msg","level":3,"msg":"m","raw_msg":null,"line":null})", "msg"},
      {R"(@nix {"action":"msg","level":3})", ""},
      {R"(@nix {"action":"result","id":1,"type":105})", "result"},
      // Types and ranges.
      {R"(@nix {"action":"stop","id":"1"})", ""},
      {R"(@nix {"action":"stop","id":-1})", ""},
      {R"(@nix {"action":"stop","id":1.0})", ""},
      {R"(@nix {"action":"stop","id":18446744073709551616})", ""},
      {R"(@nix {"action":"msg","level":7,"msg":"m"})", "msg"},
      {R"(@nix {"action":"msg","level":8,"msg":"m"})", ""},
      {R"(@nix {"action":"msg","level":0,"msg":"m","line":4294967296})", ""},
      {R"(@nix {"action":"msg","level":0,"msg":1})", ""},
      {R"(@nix {"action":"start","id":1,"level":0,"text":"","type":99})", ""},
      {R"(@nix {"action":"start","id":1,"level":0,"text":"","type":100})", "start"},
      {R"(@nix {"action":"start","id":1,"level":0,"text":"","type":112})", "start"},
      {R"(@nix {"action":"start","id":1,"level":0,"text":"","type":113})", ""},
      {R"(@nix {"action":"start","id":1,"level":0,"text":"","type":357})", ""},
      {R"(@nix {"action":"start","id":1,"level":0,"text":"","type":0,"fields":{}})", ""},
      {R"(@nix {"action":"result","id":1,"type":0})", ""},
      {R"(@nix {"action":"result","id":1,"type":108})", "result"},
      {R"(@nix {"action":"result","id":1,"type":109})", ""},
  };
  // The table has no case names, so the offending line is streamed into the failure message.
  for (const auto& c : cases) EXPECT_EQ(kind_of(c.line), c.kind) << c.line;
}

// Uses id 18446744073709551615 (2^64-1), which a double cannot hold exactly, so reading the number
// through floating point would fail the exact comparison.
TEST(ParseNixLogLine, ReadsEveryFieldWithExactSixtyFourBitIds) {
  auto start = parse_nix_log_line(
      R"(@nix {"action":"start","fields":["http://h/nar/x.nar.xz",7,null,[1]],"id":18446744073709551615,)"
      R"("level":4,"parent":8053063680001,"text":"downloading","type":101})");
  ASSERT_TRUE(start);
  const auto* s = start->get<Actions::Start>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->id, 18446744073709551615ull);
  EXPECT_EQ(s->parent, 8053063680001ull);
  EXPECT_EQ(s->level, 4);
  EXPECT_EQ(s->type, kActivityFileTransfer);
  EXPECT_EQ(s->text, "downloading");
  // The fields array mixes types. field_string gives a pointer only when that element is a string,
  // so index 2 (null) gives nullptr. field_unsigned gives nullopt for a string and for index 4,
  // which lies past the four elements.
  ASSERT_NE(field_string(s->fields, 0), nullptr);
  EXPECT_EQ(*field_string(s->fields, 0), "http://h/nar/x.nar.xz");
  EXPECT_EQ(field_unsigned(s->fields, 1), 7u);
  EXPECT_EQ(field_unsigned(s->fields, 0), std::nullopt);
  EXPECT_EQ(field_string(s->fields, 2), nullptr);
  EXPECT_EQ(field_unsigned(s->fields, 4), std::nullopt);

  // Here the keys come in alphabetical order with "action" first only by chance, so lookup does
  // not depend on key position; an explicit null reads as nullopt.
  auto msg = parse_nix_log_line(
      R"(@nix {"action":"msg","column":null,"file":"f.nix","level":0,"line":3,"msg":"m","raw_msg":"r"})");
  ASSERT_TRUE(msg);
  const auto* m = msg->get<Actions::Message>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->raw_msg, "r");
  EXPECT_EQ(m->file, "f.nix");
  EXPECT_EQ(m->line, 3u);
  EXPECT_EQ(m->column, std::nullopt);

  auto result = parse_nix_log_line(R"(@nix {"action":"result","fields":[-1,2],"id":5,"type":105})");
  ASSERT_TRUE(result);
  const auto* r = result->get<Actions::Result>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(field_unsigned(r->fields, 0), std::nullopt);  // negative
  EXPECT_EQ(field_unsigned(r->fields, 1), 2u);
  EXPECT_NE(parse_nix_log_line(R"(@nix {"action":"stop","id":1})")->get<Actions::Stop>(), nullptr);
}

// EXPECT rather than ASSERT, so a missing file yields an empty vector; callers either assert
// non-emptiness or simply see no lines.
std::vector<std::string> read_lines(const std::string& name) {
  std::ifstream in(std::string(TEP_STORE_TESTDATA) + "/" + name);
  EXPECT_TRUE(in) << name;
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Captures of real nix-store runs (Nix 2.8): every line is read, and the collected errors are
// those an error report must show.
TEST(NixLogCaptures, EveryLineIsAnEntryAndTheErrorsAreCollected) {
  const std::string greeter = "/nix/store/14270kjn303c069sn80nrmvr9xx8ym15-greeter-1.0";
  const std::string hello1 = "/nix/store/81pgh81dncq9lkcx26fcbwx6ys2ikd5k-hello-1.0";
  const std::string hello2 = "/nix/store/k4i47h9x3d9aw0hpnlinxasy2gpv8yjw-hello-2.0";
  struct Case {
    std::string file;
    std::vector<std::string> errors;
  };
  // The dry-run captures collect no errors even when the cache is unreachable, because their
  // failures appear only as warnings, which the next test reads. The three paths appear in the
  // build message in the order shown.
  const Case cases[] = {
      {"dry-run.log", {}},
      {"dry-run-http-down.log", {}},
      {"realise.log", {}},
      {"realise-http.log", {}},
      {"realise-untrusted.log",
       {"build of '" + greeter + "', '" + hello1 + "', '" + hello2 + "' failed"}},
      {"realise-unsubstitutable.log",
       {"build of '/nix/store/00000000000000000000000000000000-missing-1.0' failed"}},
      // The plain shape (no raw_msg) keeps its "error: " prefix.
      {"realise-http-down.log",
       {"error: unable to download "
        "'http://127.0.0.1:8377/nar/066rpbddibbyb5mcl1vdf97zkx1079js8xaqp65mx69i5cfkmn2w.nar.xz': "
        "Couldn't connect to server (7)",
        "build of '" + greeter + "', '" + hello1 + "', '" + hello2 + "' failed"}},
  };
  for (const auto& c : cases) {
    ErrorMessageCollector collector;
    auto lines = read_lines(c.file);
    ASSERT_FALSE(lines.empty()) << c.file;
    for (const auto& line : lines) {
      // Parsing and collecting are independent: collect_error_message is given the raw line
      // whether or not the parse check passed.
      EXPECT_TRUE(parse_nix_log_line(line)) << c.file << ": " << line;
      collect_error_message(collector, line);
    }
    EXPECT_EQ(collector.messages, c.errors) << c.file;
    // The captures stay far below the collector's cap, so nothing may be dropped.
    EXPECT_EQ(collector.omitted, 0u);
  }
}

// A failed realise says why: the reason is only in Nix's warnings.
TEST(NixLogCaptures, AFailedRunKeepsItsWarningsAfterItsErrors) {
  const std::string sub = "warning: the substitute for '/nix/store/";
  const std::string untrusted =
      "' from 'file:///FIXTURE/cache' is not signed by any of the keys in 'trusted-public-keys'";
  const std::string down = "error: unable to download 'http://127.0.0.1:8377/nix-cache-info': "
                           "Couldn't connect to server (7)";
  struct Case {
    std::string file;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"realise-untrusted.log",
       {"build of '/nix/store/14270kjn303c069sn80nrmvr9xx8ym15-greeter-1.0', "
        "'/nix/store/81pgh81dncq9lkcx26fcbwx6ys2ikd5k-hello-1.0', "
        "'/nix/store/k4i47h9x3d9aw0hpnlinxasy2gpv8yjw-hello-2.0' failed",
        sub + "14270kjn303c069sn80nrmvr9xx8ym15-greeter-1.0" + untrusted,
        sub + "81pgh81dncq9lkcx26fcbwx6ys2ikd5k-hello-1.0" + untrusted,
        sub + "k4i47h9x3d9aw0hpnlinxasy2gpv8yjw-hello-2.0" + untrusted}},
      // The four retries differ in their delay; the last warning has the error-info shape.
      {"dry-run-http-down.log",
       {"l exited with exit status: 1", "warning: " + down + "; retrying in 268 ms",
        "warning: " + down + "; retrying in 672 ms", "warning: " + down + "; retrying in 1122 ms",
        "warning: " + down + "; retrying in 2156 ms",
        "warning: unable to download 'http://127.0.0.1:8377/nix-cache-info': "
        "Couldn't connect to server (7)"}},
  };
  for (const auto& c : cases) {
    ErrorMessageCollector collector;
    for (const auto& line : read_lines(c.file)) collect_error_message(collector, line);
    // The run result has empty stdout and stderr, and status 1 << 8 is the wait-status form of
    // exit code 1. When no error was collected, the first text names the command ("l") and its
    // status; otherwise the collected errors come first. Warnings follow in either case.
    auto texts = summarize_command_failure(collector, {"", {}, platform::ExitStatus(1 << 8)}, "l");
    EXPECT_EQ(texts, c.texts) << c.file;
  }
}

// There are 53 distinct warnings, and the first 50 are each sent twice. Repeats are not counted,
// so 50 are kept and the remaining 3 become one trailing summary, giving 51 texts. Warnings never
// enter messages.
TEST(NixLogCaptures, WarningsAreDistinctAndCapped) {
  ErrorMessageCollector c;
  for (int i = 0; i < 53; ++i) {
    std::string line = R"(@nix {"action":"msg","level":1,"msg":"warning: w)" + std::to_string(i) + "\"}";
    collect_error_message(c, line);
    if (i < 50) collect_error_message(c, line);  // kept already: not counted
  }
  auto warnings = collected_warnings(c);
  ASSERT_EQ(warnings.size(), 51u);
  EXPECT_EQ(warnings[0], "warning: w0");
  EXPECT_EQ(warnings[49], "warning: w49");
  EXPECT_EQ(warnings[50], "\u2026 (3 additional warnings omitted)");
  EXPECT_TRUE(c.messages.empty());
  // nix-collect-garbage writes plain text.
  for (const auto& line : read_lines("gc.log")) EXPECT_FALSE(parse_nix_log_line(line)) << line;
}

// Over HTTP each NAR is one file transfer whose first field is its URL; a file:// cache has no
// transfers at all, only the announced total. No start entry of Nix 2.8 names a parent.
TEST(NixLogCaptures, TransfersTheirSourcesAndTheAnnouncedTotal) {
  struct Case {
    std::string file;
    int transfers;
    std::string source_prefix;
  };
  const Case cases[] = {
      {"realise-http.log", 4, "http://127.0.0.1:8377/nar/"},
      {"realise.log", 0, ""},
  };
  // Both captures come from the same cache, so both must announce the same total: the result of
  // type kResultExpectedTotal whose field 0 is 101. The start entry at type 101 earlier in this
  // file shows that 101 is kActivityFileTransfer. Field 1 of that result holds the bytes.
  for (const auto& c : cases) {
    int transfers = 0, starts = 0;
    std::uint64_t expected = 0;
    for (const auto& line : read_lines(c.file)) {
      auto a = parse_nix_log_line(line);
      ASSERT_TRUE(a) << line;
      if (const auto* s = a->get<Actions::Start>()) {
        ++starts;
        EXPECT_EQ(s->parent, std::nullopt) << line;
        EXPECT_GT(s->id, 1ull << 32) << line;  // pid << 32 | n
        if (s->type == kActivityFileTransfer) {
          ++transfers;
          ASSERT_NE(field_string(s->fields, 0), nullptr) << line;
          EXPECT_TRUE(field_string(s->fields, 0)->starts_with(c.source_prefix)) << line;
        }
      }
      if (const auto* r = a->get<Actions::Result>()) {
        if (r->type == kResultExpectedTotal && field_unsigned(r->fields, 0) == 101u)
          expected = field_unsigned(r->fields, 1).value_or(0);
      }
    }
    EXPECT_GT(starts, 0) << c.file;
    EXPECT_EQ(transfers, c.transfers) << c.file;
    EXPECT_EQ(expected, 264504u) << c.file;  // the summed FileSize of the four NARs
  }
}

}  // namespace
}  // namespace tep_nix
