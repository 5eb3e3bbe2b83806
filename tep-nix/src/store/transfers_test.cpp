/*
 * Tests realisation_totals on hand-built tables: sums of finished and active transfers, the order
 * of active entries, and how the overall total is chosen, clamped and wrapped.
 */
#include "tep-nix/src/store/transfers.hpp"

#include <gtest/gtest.h>

namespace tep_nix {
namespace {

using std::nullopt;

// Traced: 500 of 800 finished leaves 300. Adding active transfers with 150 and 50 downloaded gives
// 700, and totals of 100 and 200 give 1100, leaving 400.
TEST(RealisationTotals, SumsFinishedAndActiveTransfers) {
  RealiseTransfers t;
  t.finished_total_bytes = 800;
  t.finished_downloaded_bytes = 500;
  auto p = realisation_totals(t);
  EXPECT_EQ(p, (DownloadProgress{500, 800, 300, {}}));

  // Active entries come out in ascending id order, with their own remaining counts.
  t.active[9ull << 32] = ActiveTransfer{100, 150, "/nix/store/a", "http://h/a"};
  // The fields are total, downloaded, path and source in that order. Id 7 sorts before 9 << 32,
  // and that entry's 150 over a total of 100 leaves 0.
  t.active[7] = ActiveTransfer{200, 50, nullopt, "http://h/b"};
  p = realisation_totals(t);
  ASSERT_EQ(p.active.size(), 2u);
  EXPECT_EQ(p.active[0], (ActiveDownload{nullopt, "http://h/b", 50, 200, 150, 7}));
  EXPECT_EQ(p.active[1], (ActiveDownload{"/nix/store/a", "http://h/a", 150, 100, 0, 9ull << 32}));
  EXPECT_EQ(p.downloaded_bytes, 700u);
  EXPECT_EQ(p.total_bytes, 1100u);
  EXPECT_EQ(p.remaining_bytes, 400u);
}

TEST(RealisationTotals, DecidesTheTotalFromTheAnnouncedSizeOrKnownTotalsOnly) {
  struct Case {
    const char* name;
    RealiseTransfers table;
    std::optional<std::uint64_t> total, remaining;
  };
  RealiseTransfers unknown_active;
  unknown_active.finished_total_bytes = 10;
  unknown_active.active[1] = ActiveTransfer{nullopt, 4, nullopt, nullopt};
  RealiseTransfers announced = unknown_active;
  // The announced 264504 minus the 4 active bytes leaves 264500, even though the active entry has
  // no total.
  announced.expected_download_bytes = 264504;
  RealiseTransfers announced_zero = unknown_active;
  announced_zero.expected_download_bytes = 0;
  RealiseTransfers finished_unknown;
  finished_unknown.finished_total_missing = true;
  finished_unknown.finished_downloaded_bytes = 6;
  RealiseTransfers overrun;
  overrun.expected_download_bytes = 5;
  overrun.finished_downloaded_bytes = 9;
  // UINT64_MAX plus the active transfer's 2 wraps to 1 for both downloaded and total bytes, so
  // remaining is 0.
  RealiseTransfers wraps;
  wraps.finished_downloaded_bytes = UINT64_MAX;
  wraps.finished_total_bytes = UINT64_MAX;
  wraps.active[1] = ActiveTransfer{2, 2, nullopt, nullopt};
  const Case cases[] = {
      {"an active entry without a total", unknown_active, nullopt, nullopt},
      {"an announced size wins", announced, 264504, 264500},
      {"an announced 0 counts as none", announced_zero, nullopt, nullopt},
      {"a finished transfer had no total", finished_unknown, nullopt, nullopt},
      {"remaining stops at 0", overrun, 5, 0},
      {"sums wrap around", wraps, 1, 0},
  };
  for (const auto& c : cases) {
    auto p = realisation_totals(c.table);
    EXPECT_EQ(p.total_bytes, c.total) << c.name;
    EXPECT_EQ(p.remaining_bytes, c.remaining) << c.name;
  }
  EXPECT_EQ(realisation_totals(wraps).downloaded_bytes, 1u);
}

}  // namespace
}  // namespace tep_nix
