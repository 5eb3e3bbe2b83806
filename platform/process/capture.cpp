#include "platform/process/capture.hpp"

#include "platform/core/text.hpp"

namespace platform {

namespace {
// Bytes kept beyond the capture's room when a line is cut: enough that the lenient decoding of
// the kept prefix matches the whole line's decoding over the room (an incomplete sequence at
// the cut is at most 3 bytes).
constexpr std::size_t kCutSlack = 8;
}  // namespace

void push_output_line(CapturedOutput& capture, std::string_view line) {
  if (capture.bytes.size() >= kCaptureLimit) return;
  capture.bytes.append(line);
  capture.bytes.push_back('\n');
  if (capture.bytes.size() > kCaptureLimit) capture.bytes.resize(kCaptureLimit);
}

std::string summarize_command_output(std::string_view bytes) {
  std::string summary = truncate_chars(lossy_utf8(bytes), kSummaryChars);
  // Messages quote the summary inside their own text: the line end that closes the output
  // would end the message's line there.
  if (summary.ends_with('\n')) summary.pop_back();
  return summary;
}

void LineStream::feed(std::string_view data) {
  while (!data.empty()) {
    auto nl = data.find('\n');
    if (nl == std::string_view::npos) {
      keep(data);
      return;
    }
    keep(data.substr(0, nl));
    emit(true);
    data.remove_prefix(nl + 1);
  }
}

void LineStream::finish() {
  if (!pending_.empty() || cut_) emit(false);
}

void LineStream::keep(std::string_view part) {
  std::size_t wanted = kStreamedLineLimit;
  if (!handler_) {
    std::size_t room = capture_.room();
    wanted = room == 0 ? 0 : room + kCutSlack;
  }
  if (pending_.size() + part.size() > wanted) {
    cut_ = true;
    part = part.substr(0, wanted > pending_.size() ? wanted - pending_.size() : 0);
  }
  pending_.append(part);
}

void LineStream::emit(bool ended_by_newline) {
  std::string_view raw = pending_;
  // Only a '\r' right before the '\n' belongs to the line end.
  if (ended_by_newline && !cut_ && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::string line = lossy_utf8(raw);
  if (handler_) (*handler_)(line);
  push_output_line(capture_, line);
  pending_.clear();
  cut_ = false;
}

}  // namespace platform
