#include "tep-nix/src/store/error_messages.hpp"

#include <algorithm>

#include "platform/core/text.hpp"
#include "tep-nix/src/store/log_text.hpp"
#include "tep-nix/src/store/nix_log.hpp"

namespace tep_nix {

namespace {

// Adds `text` unless it is empty or already kept; beyond kMaxErrorMessages it is only counted.
void keep_distinct(std::vector<std::string>& kept, std::uint32_t& omitted, std::string text) {
  if (text.empty()) return;
  if (std::find(kept.begin(), kept.end(), text) != kept.end()) return;
  if (kept.size() >= kMaxErrorMessages) {
    // Saturates rather than wrapping back to a count of zero.
    if (omitted < UINT32_MAX) ++omitted;
    return;
  }
  kept.push_back(std::move(text));
}

}  // namespace

void collect_error_message(ErrorMessageCollector& collector, std::string_view line) {
  auto entry = parse_nix_log_line(line);
  const Actions::Message* m = entry ? entry->get<Actions::Message>() : nullptr;
  if (!m || (m->level != kErrorLevel && m->level != kWarningLevel)) return;
  // A warning's msg begins with "warning:", which tells it from the errors beside it in a report.
  bool error = m->level == kErrorLevel;
  std::string stripped = strip_ansi_sequences(error && m->raw_msg ? *m->raw_msg : m->msg);
  std::string text(platform::trim_ws(stripped));
  if (error)
    keep_distinct(collector.messages, collector.omitted, std::move(text));
  else
    keep_distinct(collector.warnings.texts, collector.warnings.omitted, std::move(text));
}

std::vector<std::string> collected_warnings(const ErrorMessageCollector& collector) {
  std::vector<std::string> texts = collector.warnings.texts;
  if (collector.warnings.omitted > 0) {
    texts.push_back(platform::fmt("\u2026 ({} additional warnings omitted)",
                                  {std::to_string(collector.warnings.omitted)}));
  }
  return texts;
}

namespace {

constexpr std::string_view kLogPrefix = "@nix ";

// The lines that are not structured log records ("@nix " lines): raw records say nothing to a
// person, and a tool that was killed leaves nothing else. A capture cut inside a record's prefix
// ends in a line without its line end that the prefix begins with ("@ni"): part of a record too.
std::string without_log_lines(std::string_view text) {
  std::string kept;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    bool cut = end == std::string_view::npos;
    std::string_view line = text.substr(0, cut ? text.size() : end + 1);
    bool record = line.starts_with(kLogPrefix) || (cut && kLogPrefix.starts_with(line));
    if (!record) kept.append(line);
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
  if (texts.empty()) {
    std::string err = platform::lossy_utf8(without_log_lines(run.err.bytes));
    std::string trimmed =
        platform::truncate_chars(platform::trim_ws(err), platform::kSummaryChars);
    if (!trimmed.empty())
      texts.push_back(std::move(trimmed));
    else
      texts.push_back(
          platform::fmt("{} exited with {}", {program_label, run.status.to_string()}));
  }
  std::vector<std::string> warnings = collected_warnings(collector);
  texts.insert(texts.end(), warnings.begin(), warnings.end());
  return texts;
}

}  // namespace tep_nix
