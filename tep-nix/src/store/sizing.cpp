/*
 * Estimates what realising a package list would fetch by running nix-store --realise --dry-run and
 * reading the message entries of its JSON log. handle_sizing_line drives a small state machine in
 * SizingSummary. A header sets list_state, and a fetch header also sets the download and unpacked
 * sizes. Indented path lines are kept only under the unsubstitutable header, up to
 * kMaxListedPaths, with the rest counted as omitted. sizing_outcome turns the summary into an
 * estimate or an error, and estimate_realise wraps the run, treating a timeout as no estimate.
 */
#include <algorithm>

#include "platform/core/text.hpp"
#include "platform/process/run_error.hpp"
#include "platform/process/runner.hpp"
#include "tep-nix/src/store/log_text.hpp"
#include "tep-nix/src/store/store_paths.hpp"

namespace tep_nix {

namespace {

using ListState = SizingSummary::ListState;

// "(0.25 MiB download, 0.75 MiB unpacked)" somewhere in the header.
std::optional<FetchEstimate> header_sizes(std::string_view header) {
  // For "these 2 paths will be fetched (0.25 MiB download, 0.75 MiB unpacked):", inside is "0.25
  // MiB download, 0.75 MiB unpacked". After splitting at ", " and removing the suffixes, "0.25
  // MiB" and "0.75 MiB" are parsed. Any mismatch gives nullopt.
  std::size_t open = header.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t close = header.find(')', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view inside = header.substr(open + 1, close - open - 1);
  std::size_t comma = inside.find(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view download = inside.substr(0, comma), unpacked = inside.substr(comma + 2);
  constexpr std::string_view kDownload = " download", kUnpacked = " unpacked";
  if (!download.ends_with(kDownload) || !unpacked.ends_with(kUnpacked)) return std::nullopt;
  auto d = parse_size_with_unit(download.substr(0, download.size() - kDownload.size()));
  auto u = parse_size_with_unit(unpacked.substr(0, unpacked.size() - kUnpacked.size()));
  if (!d || !u) return std::nullopt;
  return FetchEstimate{*d, *u};
}

bool is_fetch_header(std::string_view t) {
  return t.starts_with("this path will be fetched") ||
         (t.starts_with("these ") && t.find("paths will be fetched") != std::string_view::npos);
}

bool is_unsubstitutable_header(std::string_view t) {
  // Either the exact "don't know how to build" header, or any line ending in "will be built:".
  return t == "don't know how to build these paths:" || t.ends_with("will be built:");
}

void list_item(SizingSummary& s, std::string_view item) {
  // Items listed under any other header, such as the fetch list, are ignored.
  if (s.list_state != ListState::Unsubstitutable) return;
  if (s.unsubstitutable.size() < kMaxListedPaths)
    s.unsubstitutable.emplace_back(item);
  else
    ++s.omitted;
}

void header_or_line(SizingSummary& s, std::string_view t) {
  if (is_fetch_header(t)) {
    s.list_state = ListState::Fetch;
    if (auto sizes = header_sizes(t)) {
      s.download_bytes = sizes->download_bytes;
      s.unpacked_bytes = sizes->unpacked_bytes;
    } else {
      // A fetch header whose sizes cannot be read is kept, so sizing_outcome can fail instead of
      // reporting zero bytes.
      s.unparsed_line = std::string(t);
    }
  } else if (is_unsubstitutable_header(t)) {
    s.list_state = ListState::Unsubstitutable;
  } else {
    // Any other line ends the current list, so later indented paths are not added to an earlier
    // header's list.
    s.list_state = ListState::None;
  }
}

}  // namespace

StorePathSet collect_store_path_set(const std::vector<PackageRequest>& packages) {
  StorePathSet set;
  set.reserve(packages.size());
  for (const PackageRequest& p : packages) set.push_back(p.store_path);
  std::sort(set.begin(), set.end());
  // Sorting first lets unique drop every duplicate; the result is in sorted order.
  set.erase(std::unique(set.begin(), set.end()), set.end());
  return set;
}

void handle_sizing_line(SizingSummary& summary, ErrorMessageCollector& errors,
                        std::string_view line) {
  collect_error_message(errors, line);
  auto entry = parse_nix_log_line(line);
  const auto* message = entry ? entry->get<Actions::Message>() : nullptr;
  if (!message) return;
  // raw_msg is preferred when present, and escape sequences are stripped before any matching.
  std::string text = strip_ansi_sequences(message->raw_msg ? *message->raw_msg : message->msg);
  std::string_view trimmed = platform::trim_ws(text);
  // The two-space indent is tested on the untrimmed text; the trimmed path is what gets stored.
  if (text.starts_with("  ") && trimmed.starts_with('/'))
    list_item(summary, trimmed);
  else
    header_or_line(summary, trimmed);
}

std::expected<FetchEstimate, RealiseError> sizing_outcome(const SizingSummary& summary) {
  // An unreadable fetch header takes precedence over unsubstitutable paths.
  if (summary.unparsed_line)
    return std::unexpected(
        RealiseError(RealiseError::Kind::EstimateSummaryUnparsed, {*summary.unparsed_line}));
  if (!summary.unsubstitutable.empty())
    return std::unexpected(RealiseError::unsubstitutable_paths(
        flush_path_list(summary.unsubstitutable, summary.omitted)));
  return FetchEstimate{summary.download_bytes, summary.unpacked_bytes};
}

std::expected<std::optional<FetchEstimate>, RealiseError> estimate_realise(
    const std::vector<PackageRequest>& packages, std::optional<std::chrono::milliseconds> limit) {
  StorePathSet set = collect_store_path_set(packages);
  // An empty set gives a zero estimate without running nix-store.
  if (set.empty()) return FetchEstimate{};
  platform::Command command("nix-store");
  command.args({"--log-format", "internal-json", "--realise", "--dry-run", "--"})
      .args(set)
      .end_with_parent();
  if (limit) command.time_limit(*limit);
  SizingSummary summary;
  ErrorMessageCollector errors;
  auto run = platform::run_command_streaming(
      command, [&](const std::string& line) { handle_sizing_line(summary, errors, line); });
  // A timeout gives an empty optional, meaning no estimate, rather than an error.
  if (!run) {
    if (platform::run_error_kind(*run.error()) == platform::RunError::Kind::TimedOut)
      return std::nullopt;
    return std::unexpected(RealiseError(RealiseError::Kind::EstimateFailed, {}, run.error()));
  }
  if (!run->status.success())
    return std::unexpected(RealiseError::exited(
        RealiseError::Kind::EstimateExited, run->status,
        summarize_command_failure(errors, *run, "nix-store --realise --dry-run")));
  auto outcome = sizing_outcome(summary);
  // The error is rebuilt here because only this function holds the collector; it adds the
  // collected warnings after the paths.
  if (!outcome && outcome.error().kind() == RealiseError::Kind::UnsubstitutablePaths)
    return std::unexpected(RealiseError::unsubstitutable_paths(
        flush_path_list(summary.unsubstitutable, summary.omitted), collected_warnings(errors)));
  if (!outcome) return std::unexpected(outcome.error());
  return *outcome;
}

}  // namespace tep_nix
