/*
 * Implements the progress sinks by turning each call into a ProgressEvent and passing it to
 * emit_progress. emit_progress writes either "@tep " plus a JSON object or a human line through
 * the line writer. GC progress counts are throttled in both modes. Download lines are throttled
 * only in human mode: by a change of percentage when the total is known, and by one-megabyte
 * growth otherwise. A mutex guards the throttle state and, in human mode, the write itself.
 * phase() reroutes its two GC phases to GC phase events.
 */
#include "tep-nix/src/bin/cli/progress/printer.hpp"

#include "tep-log/src/lib/stderr.hpp"

namespace tep_nix::cli {

namespace {

constexpr std::string_view kArrow = "\xe2\x86\x92 ";  // "→ "
// The least growth in deleted paths, since the last shown count, for a GC progress event to pass.
constexpr std::uint32_t kGcStep = 100;
// The least byte growth, since the last recorded count, for a line to print when the total is
// unknown.
constexpr std::uint64_t kUnknownTotalStep = 1000000;

std::string gc_phase_line(GcPhase phase) {
  return phase == GcPhase::FindingRoots ? std::string(kArrow) + "collecting garbage"
                                        : std::string("  determining live/dead paths");
}

}  // namespace

// An empty writer falls back to teplog::write_stderr.
ProgressPrinter::ProgressPrinter(bool json, LineWriter writer)
    : json_(json), writer_(writer ? std::move(writer) : LineWriter(teplog::write_stderr)) {}

// Filters only GcProgress events, in both modes. Example: with 300 last shown, 250 gives a step of
// 0 and is dropped without lowering the record; 399 (step 99) is dropped; 400 passes.
bool ProgressPrinter::pass_gc_throttle(const ProgressEvent& event) {
  const auto* gc = std::get_if<event::GcProgress>(&event);
  if (gc == nullptr) return true;
  std::lock_guard lock(mutex_);
  std::uint32_t last = throttle_.last_gc_count;
  std::uint32_t step = gc->deleted_paths > last ? gc->deleted_paths - last : 0;
  if (step < kGcStep) return false;
  throttle_.last_gc_count = gc->deleted_paths;
  return true;
}

// Runs under the mutex via human_line. With a known total, a line prints only when the percentage
// differs from the last one shown. Printing also records the byte count, so a later transfer with
// an unknown total measures its growth from here.
std::optional<std::string> ProgressPrinter::download_line(const DownloadProgress& p) {
  if (p.total_bytes) {
    std::uint8_t percent = download_percentage(p.downloaded_bytes, *p.total_bytes);
    if (throttle_.last_percentage == percent) return std::nullopt;
    throttle_.last_percentage = percent;
    throttle_.last_download_bytes = p.downloaded_bytes;
    return "  downloading " + format_mb(p.downloaded_bytes) + " / " + format_mb(*p.total_bytes) +
           " MB (" + std::to_string(percent) + "%)";
  }
  std::uint64_t last = throttle_.last_download_bytes;
  // The unknown-total check starts from 0. So 999,999 bytes is dropped and 1,000,000 prints. A
  // count below the record is dropped and leaves the record unchanged.
  if (p.downloaded_bytes < last || p.downloaded_bytes - last < kUnknownTotalStep)
    return std::nullopt;
  throttle_.last_download_bytes = p.downloaded_bytes;
  return "  downloading " + format_mb(p.downloaded_bytes) + " MB";
}

// Tests the alternatives in order; the final std::get assumes GcFinished is the only one left. A
// new alternative needs its own branch before that point.
std::optional<std::string> ProgressPrinter::human_line(const ProgressEvent& ev) {
  if (const auto* e = std::get_if<event::Phase>(&ev)) {
    return std::string(kArrow) + std::string(phase_name(e->phase));
  }
  if (const auto* e = std::get_if<event::RealizationStarted>(&ev)) {
    return "  realizing " + std::to_string(e->total_paths) + " store paths";
  }
  if (const auto* e = std::get_if<event::Download>(&ev)) return download_line(*e->progress);
  if (std::holds_alternative<event::RealizationFinished>(ev)) return std::nullopt;
  if (const auto* e = std::get_if<event::GcPhase>(&ev)) return gc_phase_line(e->phase);
  if (const auto* e = std::get_if<event::GcProgress>(&ev)) {
    return "  deleted " + std::to_string(e->deleted_paths) + " paths";
  }
  const auto& e = std::get<event::GcFinished>(ev);
  std::string line = "  collected garbage: " + std::to_string(e.deleted_paths) + " paths deleted";
  if (e.freed_bytes) line += ", " + format_mb(*e.freed_bytes) + " MB freed";
  return line;
}

// The GC throttle runs first, so skipped counts are lost in JSON mode too. JSON lines are written
// without holding the mutex. A human line is built, its throttle updated and the line written, all
// under one lock.
void ProgressPrinter::emit_progress(const ProgressEvent& event) {
  if (!pass_gc_throttle(event)) return;
  if (json_) {
    std::string line;
    line.reserve(128);
    line += "@tep ";
    line += json_object(event);
    line += '\n';
    writer_(line);
    return;
  }
  std::lock_guard lock(mutex_);
  if (auto line = human_line(event)) {
    line->push_back('\n');
    writer_(*line);
  }
}

// finding_roots and determining_liveness become GcPhase events and print as GC lines; every other
// phase goes out as a Phase event.
void ProgressPrinter::phase(Phase phase) {
  if (phase == Phase::finding_roots) return emit_progress(event::GcPhase{GcPhase::FindingRoots});
  if (phase == Phase::determining_liveness) {
    return emit_progress(event::GcPhase{GcPhase::DeterminingLiveness});
  }
  emit_progress(event::Phase{phase});
}

void ProgressPrinter::realization_started(std::uint32_t count) {
  emit_progress(event::RealizationStarted{count});
}

void ProgressPrinter::realization_finished() { emit_progress(event::RealizationFinished{}); }

void ProgressPrinter::download(const DownloadProgress& progress) {
  emit_progress(event::Download{&progress});
}

void ProgressPrinter::gc_progress(std::uint32_t deleted_paths) {
  emit_progress(event::GcProgress{deleted_paths});
}

void ProgressPrinter::gc_finished(std::uint32_t deleted_paths,
                                  std::optional<std::uint64_t> freed_bytes) {
  emit_progress(event::GcFinished{deleted_paths, freed_bytes});
}

void ProgressPrinter::gc_phase(std::uint32_t phase) {
  // Any value other than 0 or 1 emits nothing.
  if (phase == 0) emit_progress(event::GcPhase{GcPhase::FindingRoots});
  if (phase == 1) emit_progress(event::GcPhase{GcPhase::DeterminingLiveness});
}

void ProgressPrinter::transfer(std::uint64_t received_bytes,
                               std::optional<std::uint64_t> total_bytes) {
  // Adapts a transfer into a DownloadProgress with no active transfers. The remaining bytes are
  // clamped to 0 when the received count exceeds the total: 10 of 4 gives 0. The local outlives
  // emit_progress, which the borrowed pointer in event::Download requires.
  DownloadProgress progress;
  progress.downloaded_bytes = received_bytes;
  progress.total_bytes = total_bytes;
  if (total_bytes)
    progress.remaining_bytes = *total_bytes > received_bytes ? *total_bytes - received_bytes : 0;
  emit_progress(event::Download{&progress});
}

}  // namespace tep_nix::cli
