// The transfer table of one realise and the download totals reported from it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "tep-nix/src/progress/progress.hpp"

namespace tep_nix {

struct ActiveTransfer {
  std::optional<std::uint64_t> total_bytes;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::string> store_path;
  std::optional<std::string> source;
};

struct RealiseTransfers {
  // A finished transfer had no known total.
  bool finished_total_missing = false;
  std::uint64_t finished_total_bytes = 0;
  // The total download size the tool announced for all transfers.
  std::optional<std::uint64_t> expected_download_bytes;
  std::uint64_t finished_downloaded_bytes = 0;
  // Running transfers by activity id (iterated in ascending order).
  std::map<std::uint64_t, ActiveTransfer> active;
};

// The DownloadProgress of the table. Sums wrap around at 2^64; remaining counts never go
// below 0; an announced total of 0 counts as unknown.
DownloadProgress realisation_totals(const RealiseTransfers& table);

}  // namespace tep_nix
