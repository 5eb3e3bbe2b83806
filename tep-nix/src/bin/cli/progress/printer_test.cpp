/*
 * Table-driven tests of the printer. Each case is a sequence of sink calls, run against a fresh
 * printer twice: once for human lines and once for JSON lines, each with its own expected output.
 * Output is captured through a custom LineWriter, so whole lines, newlines included, are compared.
 * Two further tests check the JSON of active transfers, and the output of a Phase event built
 * directly with a GC phase.
 */
#include "tep-nix/src/bin/cli/progress/printer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tep_nix::cli {
namespace {

using Calls = std::function<void(ProgressPrinter&)>;

// Builds a new printer on each run, so the throttle starts empty for each case and mode.
std::string run(bool json, const Calls& calls) {
  std::string out;
  ProgressPrinter printer(json, [&](std::string_view line) { out += line; });
  calls(printer);
  return out;
}

// Computes remaining bytes the way transfer() does, clamped at zero.
DownloadProgress download_of(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  DownloadProgress p;
  p.downloaded_bytes = downloaded;
  p.total_bytes = total;
  if (total) p.remaining_bytes = *total > downloaded ? *total - downloaded : 0;
  return p;
}

// Sends one download per count, all with the same total, through one printer, so they share its
// throttle.
void downloads(ProgressPrinter& p, std::optional<std::uint64_t> total,
               std::initializer_list<std::uint64_t> counts) {
  for (auto n : counts) p.download(download_of(n, total));
}

struct Case {
  const char* name;
  Calls calls;
  const char* human;
  const char* json;
};

const Case kCases[] = {
    {"phases",
     [](ProgressPrinter& p) {
       p.phase(Phase::realizing);
       p.phase(Phase::verifying);
       p.phase(Phase::building);
       p.phase(Phase::activating);
       p.phase(Phase::cleaning);
     },
     "\xe2\x86\x92 realizing\n\xe2\x86\x92 verifying\n\xe2\x86\x92 building\n"
     "\xe2\x86\x92 activating\n\xe2\x86\x92 cleaning\n",
     "@tep {\"type\":\"phase\",\"phase\":\"realizing\"}\n"
     "@tep {\"type\":\"phase\",\"phase\":\"verifying\"}\n"
     "@tep {\"type\":\"phase\",\"phase\":\"building\"}\n"
     "@tep {\"type\":\"phase\",\"phase\":\"activating\"}\n"
     "@tep {\"type\":\"phase\",\"phase\":\"cleaning\"}\n"},
    {"gc phases through phase and gc_phase",
     [](ProgressPrinter& p) {
       // phase() sends the two GC phases as gc_phase events. gc_phase(2) prints nothing in either
       // mode.
       p.phase(Phase::finding_roots);
       p.phase(Phase::determining_liveness);
       p.gc_phase(0);
       p.gc_phase(1);
       p.gc_phase(2);
     },
     "\xe2\x86\x92 collecting garbage\n  determining live/dead paths\n"
     "\xe2\x86\x92 collecting garbage\n  determining live/dead paths\n",
     "@tep {\"type\":\"gc_phase\",\"phase\":\"finding_roots\"}\n"
     "@tep {\"type\":\"gc_phase\",\"phase\":\"determining_liveness\"}\n"
     "@tep {\"type\":\"gc_phase\",\"phase\":\"finding_roots\"}\n"
     "@tep {\"type\":\"gc_phase\",\"phase\":\"determining_liveness\"}\n"},
    {"realization",
     [](ProgressPrinter& p) {
       // realization_finished has a JSON line but no human line.
       p.realization_started(4);
       p.realization_finished();
     },
     "  realizing 4 store paths\n",
     "@tep {\"type\":\"realization_started\",\"total_paths\":4}\n"
     "@tep {\"type\":\"realization_finished\"}\n"},
    {"gc progress shows every hundredth path",
     [](ProgressPrinter& p) {
       // The throttle starts at 0. So 50 and 99 are dropped, 100 shows, 150 and 199 fall short of
       // 200, and 200 shows. JSON matches because the GC throttle applies before the modes split.
       for (std::uint32_t n : {50u, 99u, 100u, 150u, 199u, 200u}) p.gc_progress(n);
     },
     "  deleted 100 paths\n  deleted 200 paths\n",
     "@tep {\"type\":\"gc_progress\",\"deleted_paths\":100}\n"
     "@tep {\"type\":\"gc_progress\",\"deleted_paths\":200}\n"},
    {"a smaller gc count is dropped and keeps the last count",
     [](ProgressPrinter& p) {
       // 250 is dropped and the record stays 300, so 399 (a step of 99) is dropped and 400 shows.
       for (std::uint32_t n : {300u, 250u, 399u, 400u}) p.gc_progress(n);
     },
     "  deleted 300 paths\n  deleted 400 paths\n",
     "@tep {\"type\":\"gc_progress\",\"deleted_paths\":300}\n"
     "@tep {\"type\":\"gc_progress\",\"deleted_paths\":400}\n"},
    {"gc finished",
     [](ProgressPrinter& p) {
       // A missing freed_bytes leaves the human line short and is null in JSON. 2,000,000 bytes
       // still shows one decimal: "2.0".
       p.gc_finished(120, std::nullopt);
       p.gc_finished(3, 2500000);
       p.gc_finished(3, 2000000);
     },
     "  collected garbage: 120 paths deleted\n"
     "  collected garbage: 3 paths deleted, 2.5 MB freed\n"
     "  collected garbage: 3 paths deleted, 2.0 MB freed\n",
     "@tep {\"type\":\"gc_finished\",\"deleted_paths\":120,\"freed_bytes\":null}\n"
     "@tep {\"type\":\"gc_finished\",\"deleted_paths\":3,\"freed_bytes\":2500000}\n"
     "@tep {\"type\":\"gc_finished\",\"deleted_paths\":3,\"freed_bytes\":2000000}\n"},
    {"known total prints when the percentage changes",
     [](ProgressPrinter& p) {
       // JSON shows all six downloads. Human: 0 gives 0%; 4 rounds to 0% and is dropped; 5 gives
       // 0.5, which rounds to 1% and prints; 6 is still 1%; 1000 gives 100%; the repeat is
       // dropped. 1000 bytes is 0.001 MB, so every MB value prints 0.0.
       downloads(p, 1000, {0, 4, 5, 6, 1000, 1000});
     },
     "  downloading 0.0 / 0.0 MB (0%)\n  downloading 0.0 / 0.0 MB (1%)\n"
     "  downloading 0.0 / 0.0 MB (100%)\n",
     "@tep "
     "{\"type\":\"download\",\"downloaded_bytes\":0,\"total_bytes\":1000,\"remaining_bytes\":1000,"
     "\"active\":[]}\n"
     "@tep "
     "{\"type\":\"download\",\"downloaded_bytes\":4,\"total_bytes\":1000,\"remaining_bytes\":996,"
     "\"active\":[]}\n"
     "@tep "
     "{\"type\":\"download\",\"downloaded_bytes\":5,\"total_bytes\":1000,\"remaining_bytes\":995,"
     "\"active\":[]}\n"
     "@tep "
     "{\"type\":\"download\",\"downloaded_bytes\":6,\"total_bytes\":1000,\"remaining_bytes\":994,"
     "\"active\":[]}\n"
     "@tep "
     "{\"type\":\"download\",\"downloaded_bytes\":1000,\"total_bytes\":1000,\"remaining_bytes\":0,"
     "\"active\":[]}\n"
     "@tep "
     "{\"type\":\"download\",\"downloaded_bytes\":1000,\"total_bytes\":1000,\"remaining_bytes\":0,"
     "\"active\":[]}\n"},
    {"percentage is rounded from the quotient, halves away from zero, capped at 100",
     [](ProgressPrinter& p) {
       // 29/200 gives 14 because the double product lands below 14.5. 1/200 is exactly 0.5 and
       // gives 1. 9,000,000 over 4,000,000 caps at 100, and remaining is 0.
       downloads(p, 200, {29, 1});
       downloads(p, 4000000, {9000000});
     },
     "  downloading 0.0 / 0.0 MB (14%)\n  downloading 0.0 / 0.0 MB (1%)\n"
     "  downloading 9.0 / 4.0 MB (100%)\n",
     "@tep "
     "{\"type\":\"download\",\"downloaded_bytes\":29,\"total_bytes\":200,\"remaining_bytes\":171,"
     "\"active\":[]}\n"
     "@tep "
     "{\"type\":\"download\",\"downloaded_bytes\":1,\"total_bytes\":200,\"remaining_bytes\":199,"
     "\"active\":[]}\n"
     "@tep "
     "{\"type\":\"download\",\"downloaded_bytes\":9000000,\"total_bytes\":4000000,\"remaining_"
     "bytes\":0,\"active\":[]}\n"},
    {"a total of zero shows 100 percent once",
     [](ProgressPrinter& p) {
       // A zero total counts as 100%; the second, identical call is dropped in human mode.
       downloads(p, 0, {0, 0});
     },
     "  downloading 0.0 / 0.0 MB (100%)\n",
     "@tep "
     "{\"type\":\"download\",\"downloaded_bytes\":0,\"total_bytes\":0,\"remaining_bytes\":0,"
     "\"active\":[]}\n"
     "@tep "
     "{\"type\":\"download\",\"downloaded_bytes\":0,\"total_bytes\":0,\"remaining_bytes\":0,"
     "\"active\":[]}\n"},
    {"unknown total prints every megabyte",
     [](ProgressPrinter& p) {
       // From 0, 999,999 is dropped and 1,000,000 shows. 1,999,999 is only 999,999 more, so it is
       // dropped; 2,000,000 shows. 1,500,000 is smaller and dropped. 2,999,999 is again 999,999
       // short of a step.
       downloads(p, std::nullopt, {999999, 1000000, 1999999, 2000000, 1500000, 2999999});
     },
     "  downloading 1.0 MB\n  downloading 2.0 MB\n",
     "@tep "
     "{\"type\":\"download\",\"downloaded_bytes\":999999,\"total_bytes\":null,\"remaining_bytes\":"
     "null,\"active\":[]}\n"
     "@tep "
     "{\"type\":\"download\",\"downloaded_bytes\":1000000,\"total_bytes\":null,\"remaining_bytes\":"
     "null,\"active\":[]}\n"
     "@tep "
     "{\"type\":\"download\",\"downloaded_bytes\":1999999,\"total_bytes\":null,\"remaining_bytes\":"
     "null,\"active\":[]}\n"
     "@tep "
     "{\"type\":\"download\",\"downloaded_bytes\":2000000,\"total_bytes\":null,\"remaining_bytes\":"
     "null,\"active\":[]}\n"
     "@tep "
     "{\"type\":\"download\",\"downloaded_bytes\":1500000,\"total_bytes\":null,\"remaining_bytes\":"
     "null,\"active\":[]}\n"
     "@tep "
     "{\"type\":\"download\",\"downloaded_bytes\":2999999,\"total_bytes\":null,\"remaining_bytes\":"
     "null,\"active\":[]}\n"},
    {"no event resets the throttle: a second transfer compares with the first",
     [](ProgressPrinter& p) {
       // The first download records 50% and 5,000,000 bytes; the phase, realization and GC events
       // leave both alone. 10,000,000 and 10,000,001 of 20,000,000 are still 50%, so neither
       // prints nor updates the byte record. The unknown-total downloads then compare with
       // 5,000,000: 5,999,999 is dropped and 6,000,000 shows.
       downloads(p, 10000000, {5000000});
       p.phase(Phase::building);
       p.realization_finished();
       p.gc_finished(0, std::nullopt);
       downloads(p, 20000000, {10000000, 10000001});
       downloads(p, std::nullopt, {5999999, 6000000});
     },
     "  downloading 5.0 / 10.0 MB (50%)\n\xe2\x86\x92 building\n"
     "  collected garbage: 0 paths deleted\n  downloading 6.0 MB\n",
     "@tep "
     "{\"type\":\"download\",\"downloaded_bytes\":5000000,\"total_bytes\":10000000,\"remaining_"
     "bytes\":5000000,\"active\":[]}\n"
     "@tep {\"type\":\"phase\",\"phase\":\"building\"}\n"
     "@tep {\"type\":\"realization_finished\"}\n"
     "@tep {\"type\":\"gc_finished\",\"deleted_paths\":0,\"freed_bytes\":null}\n"
     "@tep "
     "{\"type\":\"download\",\"downloaded_bytes\":10000000,\"total_bytes\":20000000,\"remaining_"
     "bytes\":10000000,\"active\":[]}\n"
     "@tep "
     "{\"type\":\"download\",\"downloaded_bytes\":10000001,\"total_bytes\":20000000,\"remaining_"
     "bytes\":9999999,\"active\":[]}\n"
     "@tep "
     "{\"type\":\"download\",\"downloaded_bytes\":5999999,\"total_bytes\":null,\"remaining_bytes\":"
     "null,\"active\":[]}\n"
     "@tep "
     "{\"type\":\"download\",\"downloaded_bytes\":6000000,\"total_bytes\":null,\"remaining_bytes\":"
     "null,\"active\":[]}\n"},
    {"megabytes round to one decimal, exact ties to even",
     [](ProgressPrinter& p) {
       // Each count is at least 1,000,000 above the one before, so all three print. 1.25 is an
       // exact binary tie and goes to the even 1.2. 2.35 and 3.45 are not exact in binary; their
       // nearest doubles lie just above the half, so they round up.
       downloads(p, std::nullopt, {1250000, 2350000, 3450000});
     },
     "  downloading 1.2 MB\n  downloading 2.4 MB\n  downloading 3.5 MB\n",
     "@tep "
     "{\"type\":\"download\",\"downloaded_bytes\":1250000,\"total_bytes\":null,\"remaining_bytes\":"
     "null,\"active\":[]}\n"
     "@tep "
     "{\"type\":\"download\",\"downloaded_bytes\":2350000,\"total_bytes\":null,\"remaining_bytes\":"
     "null,\"active\":[]}\n"
     "@tep "
     "{\"type\":\"download\",\"downloaded_bytes\":3450000,\"total_bytes\":null,\"remaining_bytes\":"
     "null,\"active\":[]}\n"},
    {"transfer without a total and with a smaller total",
     [](ProgressPrinter& p) {
       // 10 bytes with no total is under the one-megabyte step, so it has no human line. 10 of 4
       // caps at 100% with 0 remaining. finish() writes nothing.
       p.transfer(10, std::nullopt);
       p.transfer(10, 4);
       p.finish();
     },
     "  downloading 0.0 / 0.0 MB (100%)\n",
     "@tep {\"type\":\"download\",\"downloaded_bytes\":10,\"total_bytes\":null,"
     "\"remaining_bytes\":null,\"active\":[]}\n"
     "@tep {\"type\":\"download\",\"downloaded_bytes\":10,\"total_bytes\":4,"
     "\"remaining_bytes\":0,\"active\":[]}\n"},
};

class PrinterCase : public testing::TestWithParam<Case> {};

TEST_P(PrinterCase, HumanLines) { EXPECT_EQ(run(false, GetParam().calls), GetParam().human); }

TEST_P(PrinterCase, JsonLines) {
  EXPECT_EQ(run(true, GetParam().calls), GetParam().json);
}

// gtest parameter names allow only letters, digits and underscores, so every other character in a
// case name becomes '_'.
INSTANTIATE_TEST_SUITE_P(Sequences, PrinterCase, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c) {
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

// Both identical downloads appear, because JSON mode never throttles downloads. The quote and
// newline in the store path come out escaped. remaining_bytes and activity_id of each active
// transfer are absent. The default-built second transfer shows a null store path, 0 bytes and a
// null total.
TEST(PrinterJson, DownloadsAreNeverThrottledAndShowFourKeysPerActiveTransfer) {
  DownloadProgress p = download_of(5, 10);
  ActiveDownload a;
  a.store_path = "/nix/store/abc-\"q\"\n";
  a.downloaded_bytes = 5;
  a.total_bytes = 10;
  a.remaining_bytes = 5;
  a.activity_id = 77;
  ActiveDownload b;
  b.source = "https://cache";
  p.active = {a, b};
  std::string out = run(true, [&](ProgressPrinter& printer) {
    printer.download(p);
    printer.download(p);
  });
  std::string line =
      "@tep {\"type\":\"download\",\"downloaded_bytes\":5,\"total_bytes\":10,\"remaining_bytes\":5,"
      "\"active\":[{\"store_path\":\"/nix/store/abc-\\\"q\\\"\\n\",\"source\":null,"
      "\"downloaded_bytes\":5,\"total_bytes\":10},"
      "{\"store_path\":null,\"source\":\"https://cache\",\"downloaded_bytes\":0,"
      "\"total_bytes\":null}]}\n";
  EXPECT_EQ(out, line + line);
}

// A Phase event built directly keeps type "phase" in JSON. In human mode it prints the raw phase
// name after the arrow; only phase() reroutes these two phases to GC lines.
TEST(PrinterJson, PhaseEventCarryingAGcPhaseKeepsItsType) {
  EXPECT_EQ(json_object(event::Phase{Phase::finding_roots}),
            "{\"type\":\"phase\",\"phase\":\"finding_roots\"}");
  std::string human = run(false, [](ProgressPrinter& p) {
    p.emit_progress(event::Phase{Phase::determining_liveness});
  });
  EXPECT_EQ(human, "\xe2\x86\x92 determining_liveness\n");
}

}  // namespace
}  // namespace tep_nix::cli
