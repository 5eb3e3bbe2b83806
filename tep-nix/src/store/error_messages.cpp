#include "tep-nix/src/store/error_messages.hpp"

#include <algorithm>

#include "platform/core/text.hpp"
#include "tep-nix/src/store/log_text.hpp"
#include "tep-nix/src/store/nix_log.hpp"

namespace tep_nix {

void collect_error_message(ErrorMessageCollector& collector, std::string_view line) {
  auto entry = parse_nix_log_line(line);
  const Actions::Message* m = entry ? entry->get<Actions::Message>() : nullptr;
  if (!m || m->level != kErrorLevel) return;
  std::string stripped = strip_ansi_sequences(m->raw_msg ? *m->raw_msg : m->msg);
  std::string text(platform::trim_ws(stripped));
  if (text.empty()) return;
  auto& kept = collector.messages;
  if (std::find(kept.begin(), kept.end(), text) != kept.end()) return;
  if (kept.size() >= kMaxErrorMessages) {
    // Saturates rather than wrapping back to a count of zero.
    if (collector.omitted < UINT32_MAX) ++collector.omitted;
    return;
  }
  kept.push_back(std::move(text));
}

namespace {

// The lines that are not structured log records ("@nix " lines): raw records say nothing to a
// person, and a tool that was killed leaves nothing else.
std::string without_log_lines(std::string_view text) {
  std::string kept;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    if (!line.starts_with("@nix ")) kept.append(line);
    text.remove_prefix(line.size());
  }
  return kept;
}

}  // namespace

std::vector<std::string> summarize_command_failure(const ErrorMessageCollector& collector,
                                                   const platform::StreamedRun& run,
                                                   std::string_view program_label) {
  std::vector<std::string> texts = collector.messages;
  if (collector.omitted > 0) {
    texts.push_back(platform::fmt("\u2026 ({} additional error messages omitted)",
                                  {std::to_string(collector.omitted)}));
  }
  if (!texts.empty()) return texts;
  std::string err = platform::lossy_utf8(without_log_lines(run.err.bytes));
  std::string trimmed = platform::truncate_chars(platform::trim_ws(err), platform::kSummaryChars);
  if (!trimmed.empty()) return {trimmed};
  return {platform::fmt("{} exited with {}", {program_label, run.status.to_string()})};
}

}  // namespace tep_nix
