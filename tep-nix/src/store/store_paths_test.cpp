// The line handlers of the dry run and the realise, fed with log lines as nix-store writes them,
// and the texts of RealiseError.
#include "tep-nix/src/store/store_paths.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "tep-nix/src/store/check/check_record.hpp"
#include "tests/support/temp_dir.hpp"

namespace tep_nix {
namespace {

std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Builds one message entry of nix-store's internal-json log, starting with the "@nix " prefix.
// Level 3 is the default, and the tests pass 0 wherever a line should read as an error message.
std::string msg(std::string_view text, int level = 3) {
  return "@nix {\"action\":\"msg\",\"level\":" + std::to_string(level) +
         ",\"msg\":" + json_text(text) + "}";
}

// ---- the dry run ----

struct SizingCase {
  // Also serves as the instantiated test's name suffix, so it must contain only letters, digits
  // and underscores.
  std::string name;
  std::vector<std::string> lines;
  std::string outcome;  // "download/unpacked" or the error message
};

// Feeds every line in order into a fresh summary and collector. The result comes back as one
// string, either "download/unpacked" or the error's message, so each case compares a single value.
std::string size_lines(const std::vector<std::string>& lines) {
  SizingSummary summary;
  ErrorMessageCollector errors;
  for (const auto& l : lines) handle_sizing_line(summary, errors, l);
  auto r = sizing_outcome(summary);
  if (!r) return r.error().message();
  return std::to_string(r->download_bytes) + "/" + std::to_string(r->unpacked_bytes);
}

// A "don't know how to build" header followed by n list items, each with two leading blanks, named
// p0 up to p(n-1).
std::vector<std::string> unknown_paths(int n) {
  std::vector<std::string> lines{msg("don't know how to build these paths:")};
  for (int i = 0; i < n; ++i) lines.push_back(msg("  /nix/store/p" + std::to_string(i)));
  return lines;
}

// The expected comma-separated rendering of the first n of those paths. For example, n = 2 gives
// "/nix/store/p0, /nix/store/p1".
std::string first_paths(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? ", /nix/store/p" : "/nix/store/p") + std::to_string(i);
  return out;
}

// Sizes in the headers are binary units: 0.5 MiB is 524288 bytes and 1.00 KiB is 1024. The cases
// show five rules. A later header replaces earlier sizes. An unparsed header is kept even after a
// good one and outranks unknown paths. List items need two leading blanks and are trimmed. A line
// that is not an item ends the list, which is why "not-listed" is dropped. Past 50 paths, the rest
// are only counted.
const SizingCase kSizingCases[] = {
    {"NoHeaderIsNothingToFetch", {"plain text", msg("copying path")}, "0/0"},
    {"PluralHeader",
     {msg("these 3 paths will be fetched (0.5 MiB download, 2.0 MiB unpacked):"),
      msg("  /nix/store/a")},
     "524288/2097152"},
    {"SingularHeader",
     {msg("this path will be fetched (0.25 MiB download, 0.75 MiB unpacked):")},
     "262144/786432"},
    {"ALaterHeaderWins",
     {msg("these 2 paths will be fetched (1.00 MiB download, 2.00 MiB unpacked):"),
      msg("these 9 paths will be fetched (0.00 MiB download, 1.00 KiB unpacked):")},
     "0/1024"},
    {"RawMessageWinsAndEscapesAreDropped",
     {"@nix {\"action\":\"msg\",\"level\":3,\"msg\":\"ignored\",\"raw_msg\":" +
      json_text("\x1b[1mthis path will be fetched (1 KiB download, 2 KiB unpacked):\x1b[0m") + "}"},
     "1024/2048"},
    {"OtherEntriesDoNotCount",
     {"@nix {\"action\":\"start\",\"id\":1,\"level\":3,\"type\":0,"
      "\"text\":\"this path will be fetched (1 KiB download, 2 KiB unpacked):\"}"},
     "0/0"},
    {"ASizeThatIsNotANumber",
     {msg("  these 3 paths will be fetched (lots download, 2.0 MiB unpacked): ")},
     "could not parse dry-run fetch summary: these 3 paths will be fetched (lots download, 2.0 "
     "MiB unpacked):"},
    {"AHeaderWithoutParentheses",
     {msg("these 3 paths will be fetched:")},
     "could not parse dry-run fetch summary: these 3 paths will be fetched:"},
    {"SuffixesAreRequired",
     {msg("this path will be fetched (1 KiB, 2 KiB unpacked):")},
     "could not parse dry-run fetch summary: this path will be fetched (1 KiB, 2 KiB unpacked):"},
    {"AnUnparsedHeaderIsKeptAfterAGoodOne",
     {msg("this path will be fetched (1 KiB downloaded, 2 KiB unpacked):"),
      msg("this path will be fetched (1 KiB download, 2 KiB unpacked):")},
     "could not parse dry-run fetch summary: this path will be fetched (1 KiB downloaded, 2 KiB "
     "unpacked):"},
    {"UnknownPaths",
     {msg("this path will be fetched (1 KiB download, 2 KiB unpacked):"), msg("  /nix/store/ok"),
      msg("don't know how to build these paths:"), msg("  /nix/store/a"), msg("  \t/nix/store/b ")},
     "no substituter provides: /nix/store/a, /nix/store/b"},
    {"FiftyPathsAreKeptAndTheRestCounted", unknown_paths(60),
     "no substituter provides: " + first_paths(50) + ", … (10 additional paths omitted)"},
    {"DerivationsToBuildCountAsUnknown",
     {msg("these 2 derivations will be built:"), msg("  /nix/store/x.drv"), msg("some other line"),
      msg("  /nix/store/not-listed")},
     "no substituter provides: /nix/store/x.drv"},
    {"AnItemNeedsTwoLeadingBlanks",
     {msg("don't know how to build these paths:"), msg(" /nix/store/one-blank"),
      msg("  /nix/store/after-reset")},
     "0/0"},
    {"AnUnparsedHeaderComesBeforeUnknownPaths",
     {msg("don't know how to build these paths:"), msg("  /nix/store/a"),
      msg("these paths will be fetched (x download, y unpacked):")},
     "could not parse dry-run fetch summary: these paths will be fetched (x download, y "
     "unpacked):"},
};

// A parameterized fixture, with one test instance for each row of kSizingCases.
class Sizing : public ::testing::TestWithParam<SizingCase> {};

TEST_P(Sizing, ReadsTheDryRunLog) { EXPECT_EQ(size_lines(GetParam().lines), GetParam().outcome); }

// The name generator turns each row's name into the test's suffix, so a failure names its case.
INSTANTIATE_TEST_SUITE_P(Logs, Sizing, ::testing::ValuesIn(kSizingCases),
                         [](const auto& info) { return info.param.name; });

// The collector and the summary are fed independently. An error-level line that is also a fetch
// header lands in the messages and still sets the sizes: 2 KiB becomes 2048 unpacked bytes.
TEST(SizingErrors, EveryLineFeedsTheErrorCollector) {
  SizingSummary summary;
  ErrorMessageCollector errors;
  handle_sizing_line(summary, errors, msg("error: out of memory", 0));
  handle_sizing_line(summary, errors,
                     msg("this path will be fetched (1 KiB download, 2 KiB unpacked):", 0));
  EXPECT_EQ(errors.messages, (std::vector<std::string>{
                                 "error: out of memory",
                                 "this path will be fetched (1 KiB download, 2 KiB unpacked):"}));
  EXPECT_EQ(summary.unpacked_bytes, 2048u);
}

// Bytewise order puts "B" (0x42) before "b" (0x62), and the sequence starting with byte 0xC3 after
// both. The repeated "b" appears once.
TEST(StorePathSet, IsSortedBytewiseWithoutRepeats) {
  std::vector<PackageRequest> packages(4);
  packages[0].store_path = "/nix/store/b";
  packages[1].store_path = "/nix/store/B";
  packages[2].store_path = "/nix/store/b";
  packages[3].store_path = "/nix/store/\xc3\xa4";
  EXPECT_EQ(collect_store_path_set(packages),
            (StorePathSet{"/nix/store/B", "/nix/store/b", "/nix/store/\xc3\xa4"}));
}

// ---- the realise ----

class RecordingSink final : public UpgradeProgressSink {
 public:
  // Each override appends one tag to calls, so a test compares the exact sequence of sink calls.
  // The phase is recorded by its integer value.
  void phase(Phase p) override { calls.push_back("phase " + std::to_string(static_cast<int>(p))); }
  void realization_started(std::uint32_t n) override {
    calls.push_back("started " + std::to_string(n));
  }
  void realization_finished() override { calls.push_back("finished"); }
  void download(const DownloadProgress& d) override { calls.push_back(render(d)); }
  void gc_progress(std::uint32_t) override { calls.push_back("gc_progress"); }
  void gc_finished(std::uint32_t, std::optional<std::uint64_t>) override {
    calls.push_back("gc_finished");
  }

  // Renders an absent count as "-", so unknown totals and remaining counts stay visible in the
  // compared strings.
  static std::string opt(const std::optional<std::uint64_t>& v) {
    return v ? std::to_string(*v) : "-";
  }
  static std::string opt(const std::optional<std::string>& v) { return v ? *v : "-"; }
  // "down/total/remaining [id path source down/total/remaining]..."
  static std::string render(const DownloadProgress& d) {
    // The overall downloaded, total and remaining counts come first. Then each active download
    // follows in the order the DownloadProgress lists them.
    std::string out = std::to_string(d.downloaded_bytes) + "/" + opt(d.total_bytes) + "/" +
                      opt(d.remaining_bytes);
    for (const auto& a : d.active)
      out += " [" + std::to_string(a.activity_id) + " " + opt(a.store_path) + " " + opt(a.source) +
             " " + std::to_string(a.downloaded_bytes) + "/" + opt(a.total_bytes) + "/" +
             opt(a.remaining_bytes) + "]";
    return out;
  }

  // The recorded calls in order. The realise test clears it before each line so that each step
  // checks only what that line caused.
  std::vector<std::string> calls;
};

// Walks one handler through a realise log, checking the sink calls of each line. Traced: a type
// 108 start records a substitution without a report. A type 101 child takes its path from it and
// its source from its own field. A 105 result of 100 of 400 leaves 300 remaining. Unknown ids and
// a negative count report nothing. A 106 result sets the overall total to 1000, so 100 downloaded
// leaves 900.
TEST(RealiseLog, TurnsSubstitutionsAndTransfersIntoDownloadCalls) {
  RecordingSink sink;
  RealiseLogHandler handler(&sink);
  // The substitution id 4294967296001 exceeds 2^32, so parent links and table keys must keep all
  // 64 bits.
  const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
      {"@nix {\"action\":\"start\",\"id\":4294967296001,\"level\":0,\"text\":\"\",\"type\":108,"
       "\"fields\":[\"/nix/store/a\",\"http://cache\"]}",
       {}},
      {"@nix {\"action\":\"start\",\"id\":7,\"level\":4,\"text\":\"\",\"type\":101,"
       "\"parent\":4294967296001,\"fields\":[\"http://cache/nar/a.nar.xz\"]}",
       {"0/-/- [7 /nix/store/a http://cache/nar/a.nar.xz 0/-/-]"}},
      {"@nix {\"action\":\"result\",\"id\":7,\"type\":105,\"fields\":[100,400,0,0]}",
       {"100/400/300 [7 /nix/store/a http://cache/nar/a.nar.xz 100/400/300]"}},
      // A smaller done count leaves the bytes but still reports.
      {"@nix {\"action\":\"result\",\"id\":7,\"type\":105,\"fields\":[50,400]}",
       {"100/400/300 [7 /nix/store/a http://cache/nar/a.nar.xz 100/400/300]"}},
      {"@nix {\"action\":\"result\",\"id\":8,\"type\":105,\"fields\":[50,400]}", {}},
      {"@nix {\"action\":\"result\",\"id\":7,\"type\":105,\"fields\":[-1,400]}", {}},
      {"@nix {\"action\":\"result\",\"id\":99,\"type\":106,\"fields\":[101,1000]}",
       {"100/1000/900 [7 /nix/store/a http://cache/nar/a.nar.xz 100/400/300]"}},
      {"@nix {\"action\":\"result\",\"id\":99,\"type\":106,\"fields\":[100,5000]}", {}},
      // A transfer without a parent in the table: no path; the source from its own fields.
      {"@nix {\"action\":\"start\",\"id\":9,\"level\":4,\"text\":\"\",\"type\":101,"
       "\"parent\":77,\"fields\":[\"http://other\"]}",
       {"100/1000/900 [7 /nix/store/a http://cache/nar/a.nar.xz 100/400/300] [9 - http://other "
        "0/-/-]"}},
      {"@nix {\"action\":\"stop\",\"id\":7}", {"100/1000/900 [9 - http://other 0/-/-]"}},
      {"@nix {\"action\":\"stop\",\"id\":4294967296001}", {}},
      // The substitution is gone: neither path nor source from it.
      {"@nix {\"action\":\"start\",\"id\":10,\"level\":4,\"text\":\"\",\"type\":101,"
       "\"parent\":4294967296001}",
       {"100/1000/900 [9 - http://other 0/-/-] [10 - - 0/-/-]"}},
      {"@nix {\"action\":\"start\",\"id\":11,\"level\":4,\"text\":\"\",\"type\":109}", {}},
      {msg("copying path"), {}},
      {"not a log line", {}},
  };
  // The pairs are applied in order against the same handler, since each step depends on the table
  // the earlier lines built.
  for (const auto& [line, expected] : steps) {
    sink.calls.clear();
    handler.handle_line(line);
    EXPECT_EQ(sink.calls, expected) << line;
  }
  // Stopping transfer 7 moved its 100 of 400 bytes into the finished counts. Because it had a
  // total, finished_total_missing stays false.
  const RealiseTransfers& t = handler.transfers();
  EXPECT_EQ(t.finished_downloaded_bytes, 100u);
  EXPECT_EQ(t.finished_total_bytes, 400u);
  EXPECT_FALSE(t.finished_total_missing);
}

// A transfer whose first field is not a string (42) takes its source from the parent substitution.
// Its stop still reports, and since it had no total, the finished total is marked missing. The
// error line reports nothing to the sink but is collected.
TEST(RealiseLog, AParentSourceFillsInAndATransferWithoutTotalMarksTheFinishedTotal) {
  RecordingSink sink;
  RealiseLogHandler handler(&sink);
  handler.handle_line(
      "@nix {\"action\":\"start\",\"id\":1,\"level\":0,\"text\":\"\",\"type\":108,"
      "\"fields\":[\"/nix/store/a\",\"http://cache\"]}");
  handler.handle_line(
      "@nix {\"action\":\"start\",\"id\":2,\"level\":4,\"text\":\"\",\"type\":101,\"parent\":1,"
      "\"fields\":[42]}");
  handler.handle_line("@nix {\"action\":\"stop\",\"id\":2}");
  handler.handle_line(msg("error: boom", 0));
  EXPECT_EQ(sink.calls,
            (std::vector<std::string>{"0/-/- [2 /nix/store/a http://cache 0/-/-]", "0/-/-"}));
  EXPECT_TRUE(handler.transfers().finished_total_missing);
  EXPECT_EQ(handler.errors().messages, std::vector<std::string>{"error: boom"});
}

// An empty package list starts no process. The estimate is present and zero, realise and check
// succeed, and the sink sees no call at all.
TEST(RealiseLog, EmptyListsRunNothing) {
  RecordingSink sink;
  auto estimate = estimate_realise({});
  // Both the expected value and the optional inside it must hold before the double dereference
  // below.
  ASSERT_TRUE(estimate && *estimate);
  EXPECT_EQ(**estimate, FetchEstimate{});
  EXPECT_TRUE(realise_store_paths({}, &sink));
  EXPECT_TRUE(check_store_paths({}));
  EXPECT_EQ(sink.calls, std::vector<std::string>{});
}

// ---- the error ----

// What a build takes for damaged without hashing: a path that is gone, and a package whose path
// no longer leads to a directory (e2fsck can leave an inode of another type, or a link whose
// target it dropped). Any type is fine for a path no generation tree is built from.
TEST(MissingPaths, GoneOrAPackageThatIsNoDirectory) {
  namespace fs = std::filesystem;
  // A temporary directory stands in for the store, so lstat and stat run on real files and
  // symlinks.
  test_support::TempDir store;
  auto p = [&](const char* name) { return (store / name).string(); };
  fs::create_directories(store / "dir");
  test_support::write_file(store / "file", "x");
  test_support::write_file(store / "dep-file", "x");
  fs::create_symlink(p("dir"), store / "link-to-dir");
  fs::create_symlink(p("gone-target"), store / "dangling");
  fs::create_symlink(p("gone-target"), store / "dep-dangling");
  // "dep-file" and "dep-dangling" are left out of trees, so any file type, or a dangling link,
  // counts as present for them.
  std::vector<std::string> paths{p("dangling"), p("dep-dangling"), p("dep-file"),   p("dir"),
                                 p("file"),     p("gone"),         p("link-to-dir")};
  // find_missing_paths binary-searches this list, so it must be sorted bytewise; these names
  // already are.
  std::vector<std::string> trees{p("dangling"), p("dir"), p("file"), p("gone"), p("link-to-dir")};
  // "dangling" is a link whose stat fails, "file" is not a directory, and "gone" has no entry.
  // "link-to-dir" is kept because stat follows it to a directory.
  EXPECT_EQ(find_missing_paths(paths, trees),
            (std::vector<std::string>{p("dangling"), p("file"), p("gone")}));
  // Without trees, only absence counts, so a dangling link or a plain file is kept.
  EXPECT_EQ(find_missing_paths(paths), std::vector<std::string>{p("gone")});
}

// Each row checks the user message, the debug form, and whether a cause is attached. Only errors
// built around an OS error or a check-record error carry one.
TEST(RealiseErrorTexts, MessagesDebugFormsAndCauses) {
  // The shared OS error 2 serves as the cause of every row that started no process.
  auto io = std::make_shared<const platform::OsError>(2);
  // A raw wait status: 256 holds exit code 1 in its high byte and renders as "exit status: 1",
  // while ExitStatus(9) below reads as signal 9.
  platform::ExitStatus one(256);
  using enum RealiseError::Kind;
  struct Row {
    RealiseError error;
    std::string message;
    std::string debug;
    bool has_cause;
  };
  // Rows built with exited or repair_exited carry the status and the collected messages in their
  // text, and have no cause.
  const Row rows[] = {
      {RealiseError(CheckValidityFailed, {}, io),
       "nix-store --check-validity failed: No such file or directory (os error 2)",
       "CheckValidityFailed(" + io->debug() + ")", true},
      {RealiseError(MissingStorePath, {"hello", "/nix/store/h"}),
       "store path for 'hello' not found: /nix/store/h",
       "MissingStorePath { name: \"hello\", store_path: \"/nix/store/h\" }", false},
      {RealiseError(RealiseFailed, {}, io),
       "nix-store --realise failed to start: No such file or directory (os error 2)",
       "RealiseFailed(" + io->debug() + ")", true},
      {RealiseError::exited(RealiseExited, one, {"a", "b"}),
       "nix-store --realise failed (exit status: 1): a; b",
       "RealiseExited { status: \"exit status: 1\", messages: [\"a\", \"b\"] }", false},
      {RealiseError(EstimateFailed, {}, io),
       "nix-store --realise --dry-run failed to start: No such file or directory (os error 2)",
       "EstimateFailed(" + io->debug() + ")", true},
      {RealiseError::exited(EstimateExited, platform::ExitStatus(9), {"x"}),
       "nix-store --realise --dry-run failed (signal: 9 (SIGKILL)): x",
       "EstimateExited { status: \"signal: 9 (SIGKILL)\", messages: [\"x\"] }", false},
      {RealiseError(EstimateSummaryUnparsed, {"these (x)"}),
       "could not parse dry-run fetch summary: these (x)",
       "EstimateSummaryUnparsed { line: \"these (x)\" }", false},
      {RealiseError::unsubstitutable_paths({"/nix/store/a", "/nix/store/b"}),
       "no substituter provides: /nix/store/a, /nix/store/b",
       "UnsubstitutablePaths { paths: [\"/nix/store/a\", \"/nix/store/b\"] }", false},
      {RealiseError(SyncStore, {"/nix/store"}, platform::share(platform::OsError(5))),
       "failed to sync the store '/nix/store': Input/output error (os error 5)",
       "SyncStore { path: \"/nix/store\", source: " + platform::OsError(5).debug() + " }", true},
      {RealiseError(QueryClosureFailed, {}, io),
       "nix-store --query --requisites failed to start: No such file or directory (os error 2)",
       "QueryClosureFailed(" + io->debug() + ")", true},
      {RealiseError::exited(QueryClosureExited, one, {"path '/nix/store/a' is not valid"}),
       "nix-store --query --requisites failed (exit status: 1): path '/nix/store/a' is not valid",
       "QueryClosureExited { status: \"exit status: 1\", messages: [\"path '/nix/store/a' is "
       "not valid\"] }",
       false},
      {RealiseError(VerifyFailed, {}, io),
       "nix-store --verify-path failed to start: No such file or directory (os error 2)",
       "VerifyFailed(" + io->debug() + ")", true},
      {RealiseError::exited(VerifyExited, one, {"x"}),
       "nix-store --verify-path failed (exit status: 1): x",
       "VerifyExited { status: \"exit status: 1\", messages: [\"x\"] }", false},
      {RealiseError(RepairFailed, {"/nix/store/a"}, io),
       "nix-store --repair-path failed to start for damaged store path '/nix/store/a': No such "
       "file or directory (os error 2)",
       "RepairFailed { store_path: \"/nix/store/a\", source: " + io->debug() + " }", true},
      {RealiseError::repair_exited("/nix/store/a", one, {"cannot repair path '/nix/store/a'"}),
       "damaged store path '/nix/store/a' could not be repaired (exit status: 1): cannot repair "
       "path '/nix/store/a'",
       "RepairExited { store_path: \"/nix/store/a\", status: \"exit status: 1\", messages: "
       "[\"cannot repair path '/nix/store/a'\"] }",
       false},
      {RealiseError(CheckRecord, {},
                    platform::share(CheckRecordError(CheckRecordError::Kind::Remove,
                                                     "/nix/var/nix/tep-check-store",
                                                     platform::OsError(30)))),
       "failed to remove the store's check record '/nix/var/nix/tep-check-store': Read-only "
       "file system (os error 30)",
       "CheckRecord(Remove { path: \"/nix/var/nix/tep-check-store\", source: " +
           platform::OsError(30).debug() + " })",
       true},
  };
  // A failing comparison streams the row's debug form, so the failing row can be identified.
  for (const Row& r : rows) {
    EXPECT_EQ(r.error.message(), r.message);
    EXPECT_EQ(r.error.debug(), r.debug);
    EXPECT_EQ(r.error.source() != nullptr, r.has_cause) << r.debug;
  }
}

}  // namespace
}  // namespace tep_nix
