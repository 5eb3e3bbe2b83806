// What is kept of a child's output: captures bounded to their first 65,536 bytes, line by line,
// and the short summaries that errors and log events show.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr std::size_t kCaptureLimit = 65536;
inline constexpr std::size_t kSummaryChars = 500;
// A line handed to a line handler holds at most this many bytes of the child's line, so that
// one endless line cannot exhaust the memory; the rest up to its line end is dropped.
inline constexpr std::size_t kStreamedLineLimit = 1024 * 1024;

// The decoded lines of one stream, each followed by '\n', never more than kCaptureLimit bytes.
// The limit counts bytes, so the buffer may end inside a line or a multi-byte character.
struct CapturedOutput {
  std::string bytes;

  bool empty() const { return bytes.empty(); }
  std::size_t room() const { return kCaptureLimit - bytes.size(); }
  friend bool operator==(const CapturedOutput&, const CapturedOutput&) = default;
};

// Appends `line` and '\n', then cuts the capture back to kCaptureLimit bytes; a full capture
// takes nothing more.
void push_output_line(CapturedOutput& capture, std::string_view line);

// The bytes decoded leniently (each invalid sequence becomes U+FFFD) and cut to their first 500
// characters, without a final line break. Nothing else is trimmed.
std::string summarize_command_output(std::string_view bytes);

// Receives each decoded line of standard error while the child runs.
using LineHandler = std::function<void(const std::string& line)>;

// Splits a stream into lines as the runners read them: the line end '\n' and then one '\r'
// before it are removed, the bytes are decoded leniently, the line goes to the handler (when
// there is one) and then into the capture. A last line without '\n' counts as a line. A line
// longer than kStreamedLineLimit bytes is cut there.
class LineStream {
 public:
  LineStream(CapturedOutput& capture, const LineHandler* handler)
      : capture_(capture), handler_(handler) {}
  void feed(std::string_view data);
  // The stream ended: a pending partial line is delivered.
  void finish();

 private:
  void keep(std::string_view part);
  void emit(bool ended_by_newline);

  CapturedOutput& capture_;
  const LineHandler* handler_;
  std::string pending_;
  // Without a handler only the capture needs the line, so a line longer than the capture's
  // room is not kept whole (with one, not beyond kStreamedLineLimit); `cut_` remembers that
  // its end was dropped.
  bool cut_ = false;
};

}  // namespace platform
