// Lines of the Nix tools' standard error: the "@nix " log entries, the error messages collected
// from them, and the plain texts read from the tools' output (escape sequences, sizes).
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "tep-nix/src/store/error_messages.hpp"
#include "tep-nix/src/store/log_text.hpp"
#include "tep-nix/src/store/nix_log.hpp"

namespace {

// An entry is accepted only from a line starting with "@nix ". Start and Message levels must not
// exceed 7. Field lookups are probed only for Start and Result, the only kinds that carry fields.
void check_entry(std::string_view line) {
  auto entry = tep_nix::parse_nix_log_line(line);
  if (!entry) return;
  FUZZ_CHECK(line.starts_with("@nix "));
  const std::optional<tep_nix::LogFields>* fields = nullptr;
  if (auto* start = entry->get<tep_nix::Actions::Start>()) {
    FUZZ_CHECK(start->level <= 7);
    fields = &start->fields;
  } else if (auto* result = entry->get<tep_nix::Actions::Result>()) {
    fields = &result->fields;
  } else if (auto* message = entry->get<tep_nix::Actions::Message>()) {
    FUZZ_CHECK(message->level <= 7);
  }
  if (fields == nullptr) return;
  // A missing field list counts as zero fields, so index 0 is still probed and must give nothing.
  const std::size_t n = *fields ? (*fields)->size() : 0;
  // `<=` also probes one index past the last field. There, neither lookup may return a value.
  for (std::size_t i = 0; i <= n; ++i) {
    auto u = tep_nix::field_unsigned(*fields, i);
    const std::string* s = tep_nix::field_string(*fields, i);
    // A field reads as an unsigned number or as a string, never both.
    FUZZ_CHECK(!(u && s));
    if (i == n) FUZZ_CHECK(!u && !s);
  }
}

// Every line goes into one collector. The messages it keeps must be non-empty, free of ESC,
// distinct, and at most kMaxErrorMessages in number.
void check_collector(const std::vector<std::string>& lines) {
  tep_nix::ErrorMessageCollector collector;
  for (const std::string& line : lines) tep_nix::collect_error_message(collector, line);
  FUZZ_CHECK(collector.messages.size() <= tep_nix::kMaxErrorMessages);
  std::set<std::string> seen;
  for (const std::string& m : collector.messages) {
    FUZZ_CHECK(!m.empty());
    FUZZ_CHECK(m.find('\x1b') == std::string::npos, m);
    FUZZ_CHECK(seen.insert(m).second, m);
  }
  // Anything omitted means the cap was reached.
  if (collector.omitted > 0) FUZZ_CHECK(collector.messages.size() == tep_nix::kMaxErrorMessages);
}

// Stripping yields text without ESC and no longer than the input, and stripping that result again
// changes nothing.
void check_texts(std::string_view text) {
  const std::string plain = tep_nix::strip_ansi_sequences(text);
  FUZZ_CHECK(plain.find('\x1b') == std::string::npos, plain);
  FUZZ_CHECK(plain.size() <= text.size());
  FUZZ_CHECK(tep_nix::strip_ansi_sequences(plain) == plain, plain);
  // A size is accepted only from text ending in a space and one of these four binary units.
  if (tep_nix::parse_size_with_unit(text)) {
    FUZZ_CHECK(text.ends_with(" KiB") || text.ends_with(" MiB") || text.ends_with(" GiB") ||
                   text.ends_with(" TiB"),
               std::string(text));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  check_entry(text);
  check_texts(text);
  // The same bytes as a run's standard error, line by line.
  std::vector<std::string> lines;
  std::size_t start = 0;
  // `<=` yields a final piece after a trailing newline. For example, "a\nb\n" gives "a", "b" and
  // "", and empty input gives one empty line.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string& line : lines) check_entry(line);
  check_collector(lines);
  return 0;
}
