// A child's output as the runners read it: split into lines, decoded leniently and captured up
// to a limit. However the bytes arrive in pieces, the lines and the capture are the same, the
// capture stays within its limit and every line is valid UTF-8.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "platform/core/text.hpp"
#include "platform/process/capture.hpp"

namespace {

struct Read {
  platform::CapturedOutput capture;
  std::vector<std::string> lines;
};

Read read_in_pieces(std::string_view bytes, const std::vector<std::size_t>& cuts) {
  Read r;
  platform::LineHandler handler = [&r](const std::string& line) { r.lines.push_back(line); };
  platform::LineStream stream(r.capture, &handler);
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    const std::size_t n = std::min(cut, bytes.size() - at);
    stream.feed(bytes.substr(at, n));
    at += n;
  }
  stream.feed(bytes.substr(at));
  stream.finish();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::size_t> cuts;
  const std::size_t pieces = in.ConsumeIntegralInRange<std::size_t>(0, 16);
  for (std::size_t i = 0; i < pieces; ++i) cuts.push_back(in.ConsumeIntegralInRange<std::size_t>(0, 64));
  const std::string bytes = in.ConsumeRemainingBytesAsString();

  const Read whole = read_in_pieces(bytes, {});
  const Read pieced = read_in_pieces(bytes, cuts);
  FUZZ_CHECK(pieced.lines == whole.lines);
  FUZZ_CHECK(pieced.capture == whole.capture);
  FUZZ_CHECK(whole.capture.bytes.size() <= platform::kCaptureLimit);
  for (const std::string& line : whole.lines) FUZZ_CHECK(platform::is_valid_utf8(line), line);

  const std::string summary = platform::summarize_command_output(bytes);
  FUZZ_CHECK(platform::is_valid_utf8(summary), summary);
  FUZZ_CHECK(summary.size() <= 4 * platform::kSummaryChars);
  return 0;
}
