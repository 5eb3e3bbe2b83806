#include "platform/process/capture.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/process/runner.hpp"

namespace platform {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(PushOutputLine, KeepsExactlyTheFirstLimitBytesOfLinesAndLineEnds) {
  CapturedOutput c;
  push_output_line(c, std::string(kCaptureLimit - 1, 'a'));
  EXPECT_EQ(c.bytes.size(), kCaptureLimit);
  EXPECT_EQ(c.bytes.back(), '\n');  // the line end that reaches the limit exactly stays
  push_output_line(c, "dropped");
  EXPECT_EQ(c.bytes.size(), kCaptureLimit);
  EXPECT_EQ(c.bytes.back(), '\n');

  CapturedOutput long_line;
  push_output_line(long_line, std::string(70000, 'b'));
  EXPECT_EQ(long_line.bytes, std::string(kCaptureLimit, 'b'));

  CapturedOutput empty_line;
  push_output_line(empty_line, "");
  EXPECT_EQ(empty_line.bytes, "\n");
}

// Feeds `chunks` to a LineStream and returns the lines seen and the capture.
std::pair<std::vector<std::string>, std::string> split(const std::vector<std::string>& chunks) {
  std::vector<std::string> lines;
  LineHandler h = [&](const std::string& l) { lines.push_back(l); };
  CapturedOutput c;
  LineStream s(c, &h);
  for (const auto& ch : chunks) s.feed(ch);
  s.finish();
  return {lines, c.bytes};
}

TEST(LineStreamTest, SplitsDecodesAndStripsLineEndsAcrossReadBoundaries) {
  using V = std::vector<std::string>;
  struct Case {
    V chunks;
    V lines;
  };
  const Case cases[] = {
      {{}, {}},
      {{""}, {}},
      {{"\n"}, {""}},
      {{"a\nb"}, {"a", "b"}},
      {{"a\r\n", "b\rc\n"}, {"a", "b\rc"}},
      {{"a\r", "\nb"}, {"a", "b"}},        // '\r' and '\n' in different reads
      {{"a\r\r\n"}, {"a\r"}},              // only one '\r' goes
      {{"a\r"}, {"a\r"}},                  // no '\n' at the end: the '\r' stays
      {{"\xC3", "\xA9\n"}, {"\xC3\xA9"}},  // a character split over two reads
      {{"x\xFFy\n"}, {"x" + kReplacement + "y"}},
      {{"end\xC3"}, {"end" + kReplacement}},  // cut character at the stream's end
  };
  for (const auto& c : cases) {
    auto [lines, capture] = split(c.chunks);
    EXPECT_EQ(lines, c.lines);
    std::string expected;
    for (const auto& l : c.lines) expected += l + "\n";
    EXPECT_EQ(capture, expected);
  }
}

// Without a line handler a long line is not kept whole; the capture must still be byte for byte
// what the whole line would have given.
TEST(LineStreamTest, CutLinesGiveTheSameCaptureAsWholeLines) {
  std::string two_byte;
  for (int i = 0; i < 40000; ++i) two_byte += "\xC3\xA9";
  std::string invalid(70000, '\xFF');
  const std::vector<std::vector<std::string>> inputs = {
      {std::string(70000, 'x') + "\n", "next\n"},
      {std::string(65530, 'x') + "\n", two_byte + "\n"},
      {std::string(65531, 'x') + "\n", two_byte},
      {"short\n", invalid + "\r\n", "more\n"},
      {std::string(65535, 'x') + "\r", "\n", "after\n"},
      {std::string(30000, 'y'), std::string(30000, 'y'), std::string(30000, 'y') + "\n"},
  };
  for (const auto& chunks : inputs) {
    CapturedOutput cut;
    LineStream s(cut, nullptr);
    for (const auto& ch : chunks) s.feed(ch);
    s.finish();
    EXPECT_EQ(cut.bytes, split(chunks).second);
  }
}

// A line handler sees at most the first MiB of a line; the rest up to the line end is dropped
// and the next line arrives whole.
TEST(LineStreamTest, StreamedLinesAreCutAtOneMebibyte) {
  const std::size_t mib = 1024 * 1024;
  std::vector<std::string> chunks(300, std::string(8192, 'z'));  // 2.4 MB without a line end
  chunks.push_back("\r\nnext\r\n");
  auto [lines, capture] = split(chunks);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(mib, 'z'));
  EXPECT_EQ(lines[1], "next");
  EXPECT_EQ(capture, std::string(kCaptureLimit, 'z'));

  auto [exact, unused] = split({std::string(mib, 'y') + "\r\n", "last"});
  EXPECT_EQ(exact, (std::vector<std::string>{std::string(mib, 'y'), "last"}));
}

TEST(Summaries, KeepFiveHundredCharactersAndPreferStandardError) {
  std::string two_byte;
  for (int i = 0; i < 600; ++i) two_byte += "\xC3\xA9";
  EXPECT_EQ(summarize_command_output(two_byte), two_byte.substr(0, 1000));
  EXPECT_EQ(summarize_command_output("ab\xC3"), "ab" + kReplacement);
  EXPECT_EQ(summarize_command_output(""), "");

  CapturedRun run{{"from stdout\n"}, {}, ExitStatus(0)};
  EXPECT_EQ(captured_run_summary(run), "from stdout");
  run.err.bytes = "\n";  // one empty line on stderr is enough to be shown instead
  EXPECT_EQ(captured_run_summary(run), "");
  run.err.bytes = "shown\n";
  EXPECT_EQ(captured_run_summary(run), "shown");
  EXPECT_EQ(captured_run_summary(CapturedRun{{}, {}, ExitStatus(0)}), "");
}

// Messages quote a summary in their own line: only the output's final line break is dropped.
TEST(Summaries, DropOnlyTheFinalLineBreak) {
  const std::pair<std::string, std::string> cases[] = {
      {"boom\n", "boom"},
      {"  kept as is \n", "  kept as is "},
      {"a\n\nb\n\n", "a\n\nb\n"},
      {"\n", ""},
      {"cut inside its last line", "cut inside its last line"},
      {"\r\n", "\r"},
  };
  for (const auto& [bytes, summary] : cases) EXPECT_EQ(summarize_command_output(bytes), summary);
  std::string long_line = std::string(499, 'x') + "\nmore\n";
  EXPECT_EQ(summarize_command_output(long_line), std::string(499, 'x'));
}

}  // namespace
}  // namespace platform
