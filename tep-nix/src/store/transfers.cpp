/*
 * Turns one realise's transfer table into a single DownloadProgress. Finished bytes are added to
 * those of every active transfer, in ascending id order. The overall total is either the nonzero
 * announced size or, when every transfer's total is known, their sum.
 */
#include "tep-nix/src/store/transfers.hpp"

namespace tep_nix {

namespace {

// An unknown total gives an unknown remaining count; otherwise the count is clamped at 0. For
// example, a total of 5 with 9 done gives 0.
std::optional<std::uint64_t> remaining(std::optional<std::uint64_t> total, std::uint64_t done) {
  if (!total) return std::nullopt;
  return *total > done ? *total - done : 0;
}

}  // namespace

DownloadProgress realisation_totals(const RealiseTransfers& table) {
  DownloadProgress p;
  p.downloaded_bytes = table.finished_downloaded_bytes;
  // One finished transfer without a total makes the summed total unknown for the rest of the
  // realise.
  bool every_total_known = !table.finished_total_missing;
  std::uint64_t known_total = table.finished_total_bytes;
  for (const auto& [id, t] : table.active) {
    p.active.push_back(ActiveDownload{t.store_path, t.source, t.downloaded_bytes, t.total_bytes,
                                      remaining(t.total_bytes, t.downloaded_bytes), id});
    p.downloaded_bytes += t.downloaded_bytes;
    if (t.total_bytes)
      known_total += *t.total_bytes;
    else
      every_total_known = false;
  }
  // A nonzero announced size wins over the sum even when some totals are unknown; 0 is treated as
  // no announcement.
  if (table.expected_download_bytes.value_or(0) != 0)
    p.total_bytes = table.expected_download_bytes;
  else if (every_total_known)
    p.total_bytes = known_total;
  p.remaining_bytes = remaining(p.total_bytes, p.downloaded_bytes);
  return p;
}

}  // namespace tep_nix
