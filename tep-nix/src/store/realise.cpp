/*
 * Runs nix-store --realise over the deduplicated store paths of a package list and turns its JSON
 * log into download progress. RealiseLogHandler takes each output line, passes it to the error
 * collector, parses it, and applies start, stop and result entries to a transfer table. After
 * every change it reports realisation_totals to the sink. Substitution activities are remembered
 * by id, so a file transfer whose parent is one of them can take its store path and, lacking a
 * URL, its source. After a successful exit the store is synced before the sink hears that
 * realisation finished.
 */
#include "platform/process/runner.hpp"
#include "tep-nix/src/store/store_paths.hpp"

namespace tep_nix {

namespace {

// Copies the string out, since field_string only points into the entry's fields.
std::optional<std::string> string_field(const std::optional<LogFields>& fields, std::size_t i) {
  if (const std::string* s = field_string(fields, i)) return *s;
  return std::nullopt;
}

}  // namespace

void RealiseLogHandler::handle_line(std::string_view line) {
  collect_error_message(errors_, line);
  auto entry = parse_nix_log_line(line);
  if (entry && apply(*entry)) emit();
}

// Whether the entry changed the transfer table.
bool RealiseLogHandler::apply(const Actions& entry) {
  if (const auto* start = entry.get<Actions::Start>()) {
    if (start->type == kActivitySubstitution) {
      substitutions_[start->id] = {string_field(start->fields, 0), string_field(start->fields, 1)};
      return false;
    }
    if (start->type != kActivityFileTransfer) return false;
    ActiveTransfer t;
    // A start without a parent looks up id 0, which matches only if a substitution was recorded
    // with that id.
    auto parent = substitutions_.find(start->parent.value_or(0));
    if (parent != substitutions_.end()) t.store_path = parent->second.store_path;
    t.source = string_field(start->fields, 0);
    // The transfer's own first field wins; the parent substitution's source is only a fallback.
    if (!t.source && parent != substitutions_.end()) t.source = parent->second.source;
    transfers_.active[start->id] = std::move(t);
    return true;
  }
  if (const auto* stop = entry.get<Actions::Stop>()) {
    auto active = transfers_.active.find(stop->id);
    // A stop that matches no transfer may end a substitution; erasing it keeps the map from
    // growing. The table is unchanged, so nothing is emitted.
    if (active == transfers_.active.end()) {
      substitutions_.erase(stop->id);
      return false;
    }
    const ActiveTransfer& t = active->second;
    transfers_.finished_downloaded_bytes += t.downloaded_bytes;
    // Once any finished transfer lacked a total, finished_total_missing stays true and
    // finished_total_bytes stops growing. For totals 100, none and 50, the result is 100 bytes
    // with the flag set.
    if (!t.total_bytes)
      transfers_.finished_total_missing = true;
    else if (!transfers_.finished_total_missing)
      transfers_.finished_total_bytes += *t.total_bytes;
    transfers_.active.erase(active);
    return true;
  }
  if (const auto* result = entry.get<Actions::Result>()) {
    if (result->type == kResultProgress) {
      auto active = transfers_.active.find(result->id);
      auto done = field_unsigned(result->fields, 0);
      if (active == transfers_.active.end() || !done) return false;
      // max keeps the count from going backwards if a smaller progress value arrives after a
      // larger one.
      active->second.downloaded_bytes = std::max(active->second.downloaded_bytes, *done);
      if (auto total = field_unsigned(result->fields, 1)) active->second.total_bytes = total;
      return true;
    }
    // Only an expected total whose field 0 names the file-transfer activity type counts as
    // download bytes.
    if (result->type == kResultExpectedTotal &&
        field_unsigned(result->fields, 0) == kActivityFileTransfer) {
      auto expected = field_unsigned(result->fields, 1);
      if (!expected) return false;
      transfers_.expected_download_bytes = expected;
      return true;
    }
  }
  return false;
}

void RealiseLogHandler::emit() {
  if (sink_) sink_->download(realisation_totals(transfers_));
}

std::expected<void, RealiseError> realise_store_paths(const std::vector<PackageRequest>& packages,
                                                      UpgradeProgressSink* sink) {
  StorePathSet set = collect_store_path_set(packages);
  // An empty set succeeds without running nix-store or notifying the sink.
  if (set.empty()) return {};
  if (sink) sink->realization_started(static_cast<std::uint32_t>(set.size()));
  platform::Command command("nix-store");
  command.args({"--log-format", "internal-json", "--realise", "--"}).args(set).end_with_parent();
  RealiseLogHandler handler(sink);
  auto run = platform::run_command_streaming(
      command, [&](const std::string& line) { handler.handle_line(line); });
  if (!run)
    return std::unexpected(RealiseError(RealiseError::Kind::RealiseFailed, {}, run.error()));
  if (!run->status.success())
    return std::unexpected(RealiseError::exited(
        RealiseError::Kind::RealiseExited, run->status,
        summarize_command_failure(handler.errors(), *run, "nix-store --realise")));
  // sync_store gets the first path of the sorted set; on failure its error is returned and
  // realization_finished is not sent.
  if (auto synced = sync_store(set.front()); !synced) return synced;
  if (sink) sink->realization_finished();
  return {};
}

}  // namespace tep_nix
