/*
 * Tests three things: error collection keeps only distinct, stripped and trimmed texts of level-0
 * messages; it caps them at fifty and counts the rest; and a failed run's summary falls back from
 * collected messages to standard error without its structured log lines, then to the exit status.
 */
#include "tep-nix/src/store/error_messages.hpp"

#include <gtest/gtest.h>

namespace tep_nix {
namespace {

// `msg_json` is inserted as raw JSON text, so it carries its own quotes, and `extra` adds members
// before the closing brace.
std::string msg_line(int level, const std::string& msg_json, const std::string& extra = "") {
  return "@nix {\"action\":\"msg\",\"level\":" + std::to_string(level) + ",\"msg\":" + msg_json +
         extra + "}";
}

TEST(CollectErrorMessage, KeepsLevelZeroTextsStrippedTrimmedAndDistinct) {
  ErrorMessageCollector c;
  // The colour codes, outer blanks and line end go, but the three blanks inside stay, since only
  // surrounding white space is trimmed.
  const std::string colour = R"("\u001b[31;1merror:\u001b[0m   disk full \u001b[0m\n")";
  collect_error_message(c, msg_line(0, colour));
  collect_error_message(c, msg_line(0, colour));  // repeat: dropped
  // A level-1 line goes to the warnings, so it does not appear in `messages`.
  collect_error_message(c, msg_line(1, R"("warning: only a warning")"));
  // When raw_msg is present, an error keeps it, stripped, instead of msg.
  collect_error_message(c,
                        msg_line(0, R"("shown")", R"(,"raw_msg":"raw \u001b[35;1mtext\u001b[0m")"));
  collect_error_message(c, msg_line(0, R"("\u001b[0m \u00a0\t")"));   // empty once stripped
  collect_error_message(c, "@nix {\"action\":\"msg\",\"level\":0}");  // not an entry
  collect_error_message(c, "error: plain text is not a log entry");
  // A start entry is dropped even at level 0, because only msg entries are collected.
  collect_error_message(c, R"(@nix {"action":"start","id":1,"level":0,"text":"started","type":0})");
  EXPECT_EQ(c.messages, (std::vector<std::string>{"error:   disk full", "raw text"}));
  EXPECT_EQ(c.omitted, 0u);
}

TEST(CollectErrorMessage, KeepsFiftyAndCountsTheRest) {
  ErrorMessageCollector c;
  for (int i = 0; i < 52; ++i)
    collect_error_message(c, msg_line(0, "\"e" + std::to_string(i) + "\""));
  // With 52 texts, e0 to e49 are kept, and e50 and e51 make the count 2.
  collect_error_message(c, msg_line(0, "\"e0\""));   // kept already: not counted
  // Omitted texts are not remembered, so this repeat raises the count to 3.
  collect_error_message(c, msg_line(0, "\"e51\""));  // was omitted: counted again
  ASSERT_EQ(c.messages.size(), 50u);
  EXPECT_EQ(c.messages.front(), "e0");
  EXPECT_EQ(c.messages.back(), "e49");
  EXPECT_EQ(c.omitted, 3u);
}

TEST(SummarizeCommandFailure, PrefersMessagesThenStderrThenTheStatus) {
  // The standard error ends in an invalid byte and a blank line; the expected message for the same
  // status on `blank` shows that 1 << 8 reads as exit status 1.
  platform::StreamedRun run{"", {"  first line \xFF\n  \n"}, platform::ExitStatus(1 << 8)};

  ErrorMessageCollector many;
  for (int i = 0; i < 50; ++i) many.messages.push_back("m" + std::to_string(i));
  many.omitted = 3;
  auto texts = summarize_command_failure(many, run, "nix-store --realise");
  // Fifty messages plus one text counting the omitted ones.
  ASSERT_EQ(texts.size(), 51u);
  EXPECT_EQ(texts.back(), "\u2026 (3 additional error messages omitted)");

  // Trimming drops the blank line, and the lossy conversion turns the 0xFF byte into U+FFFD.
  EXPECT_EQ(summarize_command_failure({}, run, "nix-store --realise"),
            std::vector<std::string>{"first line \xEF\xBF\xBD"});

  // Standard error wins over the status even at status 0, and 600 characters are cut to 500.
  std::string long_err(600, 'x');
  EXPECT_EQ(summarize_command_failure({}, {"", {long_err + "\n"}, platform::ExitStatus(0)}, "l"),
            std::vector<std::string>{std::string(500, 'x')});

  platform::StreamedRun blank{"out is not looked at", {" \n\t\n"}, platform::ExitStatus(1 << 8)};
  EXPECT_EQ(summarize_command_failure({}, blank, "nix-store --realise"),
            std::vector<std::string>{"nix-store --realise exited with exit status: 1"});
  // Structured log lines are not a message: a tool killed without one is described by its status.
  platform::StreamedRun killed{
      "", {"@nix {\"action\":\"start\",\"id\":1}\n@nix {}\n"}, platform::ExitStatus(9)};
  EXPECT_EQ(summarize_command_failure({}, killed, "nix-store --realise"),
            std::vector<std::string>{"nix-store --realise exited with signal: 9 (SIGKILL)"});
  // Plain lines between records are kept.
  killed.err.bytes = "@nix {}\nerror: disk full\n@nix {}\n";
  EXPECT_EQ(summarize_command_failure({}, killed, "nix-store --realise"),
            std::vector<std::string>{"error: disk full"});
  // The 64 KiB capture can end inside a record's "@nix " prefix: that record is skipped too.
  // Whole records filling the capture up to `tail`.
  auto records = [](std::size_t tail) {
    // Fills exactly `room` bytes, assuming `room` is at least 8. The first record is 8 bytes plus
    // room % 8 blanks, and each further record adds 8. For example, room 20 gives 12 + 8.
    std::size_t room = platform::kCaptureLimit - tail;
    std::string r = "@nix " + std::string(room % 8, ' ') + "{}\n";
    while (r.size() < room) r += "@nix {}\n";
    return r;
  };
  const struct {
    std::string tail;
    std::string text;
  } cut_cases[] = {
      {"@ni", "nix-store --realise exited with signal: 9 (SIGKILL)"},
      {"@", "nix-store --realise exited with signal: 9 (SIGKILL)"},
      {"@nix", "nix-store --realise exited with signal: 9 (SIGKILL)"},
      {"@ni\n", "@ni"},  // a whole line the tool wrote
      {"@nixe", "@nixe"},
      {"error: disk fu", "error: disk fu"},
  };
  // "@", "@ni" and "@nix" begin the prefix and end the capture without a line end, so they are
  // dropped. "@ni\n" has its line end and "@nixe" departs from the prefix, so both are kept.
  for (const auto& c : cut_cases) {
    killed.err.bytes = records(c.tail.size()) + c.tail;
    ASSERT_EQ(killed.err.bytes.size(), platform::kCaptureLimit);
    EXPECT_EQ(summarize_command_failure({}, killed, "nix-store --realise"),
              std::vector<std::string>{c.text})
        << c.tail;
  }
  // A signal with nothing left on standard error is described by the signal.
  blank.status = platform::ExitStatus(9);
  EXPECT_EQ(
      summarize_command_failure({}, blank, "nix-store --realise --dry-run"),
      std::vector<std::string>{"nix-store --realise --dry-run exited with signal: 9 (SIGKILL)"});
}

}  // namespace
}  // namespace tep_nix
