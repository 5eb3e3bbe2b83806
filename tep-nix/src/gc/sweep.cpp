/*
 * Runs nix-collect-garbage and turns what it prints into GcProgressSink calls. Standard-error
 * lines reach a SweepState one at a time while the collector runs, and each is sorted by prefix
 * into a phase, a deleted path or a possible summary. Standard output is read only after the
 * process has exited with success. parse_sweep_summary reads the count with parse_count and the
 * freed size with parse_freed, to_bytes and unit_factor. gc_finished comes last, and only after a
 * successful exit.
 */
#include "tep-nix/src/gc/sweep.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "platform/core/text.hpp"
#include "platform/process/runner.hpp"

namespace tep_nix {

namespace {

// The leading blank makes the count whatever text comes before the marker, so " store paths
// deleted" on its own leaves an empty count and no summary.
constexpr std::string_view kDeletedMarker = " store paths deleted";

std::string_view trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Accepts one optional '+' followed only by decimal digits; the first-digit check rejects a
// leading blank or '-'. A value above 4294967295 makes from_chars report out of range, so
// "4294967296" gives nullopt, and any trailing characters fail the end check.
std::optional<std::uint32_t> parse_count(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Only these binary units are known; "MB" gives nullopt, which leaves freed_bytes absent rather
// than rejecting the line.
std::optional<std::uint64_t> unit_factor(std::string_view unit) {
  if (unit == "B") return 1;
  if (unit == "KiB") return 1ULL << 10;
  if (unit == "MiB") return 1ULL << 20;
  if (unit == "GiB") return 1ULL << 30;
  if (unit == "TiB") return 1ULL << 40;
  return std::nullopt;
}

// The multiplication is done in double and the cast truncates toward zero, so 0.5 B gives 0; a NaN
// amount also gives 0.
std::uint64_t to_bytes(double amount, std::uint64_t factor) {
  double bytes = amount * static_cast<double>(factor);
  if (std::isnan(bytes)) return 0;
  // 2^64 is exactly representable; anything at or above it saturates.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

// ", 1.50 MiB freed" -> 1572864.
std::optional<std::uint64_t> parse_freed(std::string_view rest) {
  rest = trim(rest);
  if (!rest.starts_with(',')) return std::nullopt;
  rest = trim(rest.substr(1));
  if (!rest.ends_with("freed")) return std::nullopt;
  // Drops the five characters of "freed" and the blanks before them, leaving "1.50 MiB".
  rest = trim(rest.substr(0, rest.size() - 5));
  // The first blank splits the number from the unit; trimming the remainder allows several blanks
  // between them, as in "0.75  MiB".
  auto blank = rest.find_first_of(" \t");
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view number = rest.substr(0, blank);
  auto factor = unit_factor(trim(rest.substr(blank + 1)));
  if (!factor || number.empty()) return std::nullopt;
  double amount = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), amount);
  // signbit rejects every negative amount, "-0" included, so to_bytes only sees non-negative
  // numbers or NaN.
  if (ec != std::errc() || end != number.data() + number.size() || std::signbit(amount))
    return std::nullopt;
  return to_bytes(amount, *factor);
}

// What the collector has said so far.
struct SweepState {
  // May be null; every call through it is guarded.
  GcProgressSink* sink;
  // Counts lines that start with "deleting '"; the count drives progress and becomes the deleted
  // count when no summary is parsed.
  std::uint32_t deleting_lines = 0;
  std::optional<GcSweepSummary> summary;

  void summary_line(std::string_view line) {
    // A later summary replaces an earlier one, so a summary on standard output, read after all of
    // standard error, wins.
    if (auto s = parse_sweep_summary(line)) summary = s;
  }

  void stderr_line(std::string_view raw) {
    std::string_view line = trim(raw);
    // The line is trimmed first, so an indented "  determining live/dead paths..." still matches.
    if (line.starts_with("finding garbage collector roots")) {
      if (sink) sink->gc_phase(0);
    } else if (line.starts_with("determining live/dead paths")) {
      if (sink) sink->gc_phase(1);
    } else if (line.starts_with("deleting '")) {
      ++deleting_lines;
      if (sink) sink->gc_progress(deleting_lines);
    } else {
      // Every other line is tried as a summary; lines without the marker, such as a hard-linking
      // note, change nothing.
      summary_line(line);
    }
  }
};

// Splits the captured standard output on '\n' and passes each line, decoded with
// platform::lossy_utf8 and trimmed, only to summary_line, so these lines never count as phases or
// deletions.
void read_stdout_summary(std::string_view out, SweepState& state) {
  while (!out.empty()) {
    auto end = out.find('\n');
    std::string_view line = out.substr(0, end);
    std::string decoded = platform::lossy_utf8(line);
    state.summary_line(trim(decoded));
    // A final line with no newline is still read, and a trailing newline ends the loop without
    // producing an empty line.
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
}

}  // namespace

std::optional<GcSweepSummary> parse_sweep_summary(std::string_view line) {
  auto at = line.find(kDeletedMarker);
  if (at == std::string_view::npos) return std::nullopt;
  // The trimmed text before the marker must be the count. A bad count rejects the whole line,
  // while a bad freed part only leaves freed_bytes empty.
  auto deleted = parse_count(trim(line.substr(0, at)));
  if (!deleted) return std::nullopt;
  return GcSweepSummary{*deleted, parse_freed(line.substr(at + kDeletedMarker.size()))};
}

std::expected<void, SweepError> collect_store_garbage(GcProgressSink* sink) {
  SweepState state{sink, 0, std::nullopt};
  // Called for each standard-error line as it arrives, so progress reaches the sink while the
  // collector is still running.
  platform::LineHandler on_line = [&state](const std::string& line) { state.stderr_line(line); };
  auto run = platform::run_command_streaming(
      platform::Command("nix-collect-garbage").end_with_parent(), on_line);
  if (!run) return std::unexpected(SweepError::run_failed(run.error()));
  // A failed start or a non-zero exit returns before gc_finished, so the sink gets no finished
  // call.
  if (!run->status.success())
    return std::unexpected(SweepError::exited(run->status, run->err.bytes));
  // Standard output is parsed only here, after exit, so a summary printed there is in place before
  // gc_finished.
  read_stdout_summary(run->out, state);
  if (sink) {
    if (state.summary)
      sink->gc_finished(state.summary->deleted, state.summary->freed_bytes);
    else
      sink->gc_finished(state.deleting_lines, std::nullopt);
  }
  return {};
}

}  // namespace tep_nix
