/*
 * Drives RotatingFile through its public calls against real files in temporary directories. The
 * tests cover where each trigger rotates, the calendar rules of period_changed under a fixed UTC
 * zone, which copies are kept and compressed, which existing names the scan accepts, the text of
 * failure messages, and coordination with other writers, some of them forked processes. The
 * helpers decompress gzip and zstd output in memory or run the gzip or zstd program in test mode
 * on a file. make aborts the process when construction fails, so no test goes on with an invalid
 * writer.
 */
#include "open/utils/logturn/src/rotating_file.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "open/utils/logturn/src/suffix.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/lock.hpp"
#include "tests/support/temp_dir.hpp"

namespace logturn {
namespace {

namespace fs = std::filesystem;
using test_support::lock_waiter_on;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Inflates a whole gzip stream in memory: windowBits 15 + 16 asks zlib for the largest window with
// gzip header and trailer handling. Output comes in 4096-byte chunks until inflate stops returning
// Z_OK. A good stream must end in Z_STREAM_END with no input left over, so trailing bytes or a
// second member fail the test.
std::string gunzip(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "one member only";
  inflateEnd(&zs);
  return out;
}

// Feeds the whole input through one decompression context. rc ends as 0 only when the last frame
// was fully decoded and flushed, so a truncated frame fails the expectation. An error code leaves
// the loop early and fails it too.
std::string unzstd(const std::string& data) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::string out;
  char buf[4096];
  std::size_t rc = 1;
  while (in.pos < in.size) {
    ZSTD_outBuffer o{buf, sizeof buf, 0};
    rc = ZSTD_decompressStream(d, &o, &in);
    if (ZSTD_isError(rc)) break;
    out.append(buf, o.pos);
  }
  EXPECT_EQ(rc, 0u) << "frame complete";
  ZSTD_freeDCtx(d);
  return out;
}

// Runs the program's quiet integrity test through the shell; stderr is discarded, so only an exit
// status of 0 counts as acceptance.
bool tool_accepts(const std::string& tool, const fs::path& file) {
  std::string cmd = tool + " -t -q '" + file.native() + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

// File names of the directory other than the active file and its lock file, sorted.
std::vector<std::string> rotated_names(const fs::path& dir, const std::string& active) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename();
    if (name != active && name != active + ".rotation.lock") names.push_back(name);
  }
  // Directory iteration has no set order; the sort makes the lists comparable with sorted
  // expectations.
  std::sort(names.begin(), names.end());
  return names;
}

// The defaults, 9 kept copies and a default Compression (disabled), serve most tests. A failed
// create cannot yield a writer to return, so the rendered error chain is reported and the process
// stops.
RotatingFile make(const fs::path& base, RotationTrigger trigger, std::size_t keep = 9,
                  Compression compression = {}) {
  auto file = RotatingFile::create(base, keep, trigger, compression);
  if (!file) {
    ADD_FAILURE() << platform::render_colon_chain(*file.error());
    std::abort();
  }
  return std::move(*file);
}

// A failing ASSERT_TRUE returns only from this helper, not from the test. The EXPECT checks that
// the reported count is the whole buffer.
void write(RotatingFile& f, std::string_view bytes) {
  auto r = f.rotating_file_write(bytes);
  ASSERT_TRUE(r) << platform::render_colon_chain(*r.error());
  EXPECT_EQ(*r, bytes.size());
}

// ---- Triggers ----

TEST(RotatingFileTrigger, AfterBytesRotatesOnlyOnceTheFileHoldsMoreThanTheLimit) {
  struct Case {
    std::size_t existing;
    bool rotates;
  };
  // 10 existing bytes equal the limit and stay; 11 exceed it, so the first write rotates; an empty
  // file gives a count of 0.
  for (Case c : {Case{10, false}, Case{11, true}, Case{0, false}}) {
    TempDir tmp;
    fs::path base = tmp / "app.log";
    write_file(base, std::string(c.existing, 'x'));
    auto f = make(base, trigger::AfterBytes{10});
    // The writer counts the bytes already in the file when it opens, which is what lets an
    // existing 11-byte file rotate on the very first write.
    EXPECT_EQ(f.written(), c.existing);
    write(f, "next");
    EXPECT_EQ(fs::exists(tmp / "app.log.1"), c.rotates) << c.existing;
    EXPECT_EQ(read_file(base), c.rotates ? "next" : std::string(c.existing, 'x') + "next");
  }
  // A write larger than the limit goes whole into the fresh file; the next one rotates.
  TempDir tmp;
  auto f = make(tmp / "app.log", trigger::AfterBytes{10});
  write(f, std::string(25, 'a'));
  EXPECT_EQ(read_file(tmp / "app.log"), std::string(25, 'a'));
  // The count is now 25, more than 10, so this write rotates first and then lands alone in the
  // fresh file.
  write(f, "b");
  EXPECT_EQ(read_file(tmp / "app.log.1"), std::string(25, 'a'));
  EXPECT_EQ(read_file(tmp / "app.log"), "b");
}

TEST(RotatingFileTrigger, SplitAtBytesNeverPassesTheLimit) {
  TempDir tmp;
  fs::path base = tmp / "app.log";
  auto f = make(base, trigger::SplitAtBytes{10});
  write(f, "0123");
  // Trace: 4 bytes are already in. "abcdef" fills the file to 10 and rotates it; "ghijklmnop"
  // fills a second file, which rotates too and pushes the first to number 2; the remaining 9 bytes
  // stay in the active file.
  write(f, "abcdefghijklmnopqrstuvwxy");  // 25 bytes
  EXPECT_EQ(read_file(tmp / "app.log.2"), "0123abcdef");
  EXPECT_EQ(read_file(tmp / "app.log.1"), "ghijklmnop");
  EXPECT_EQ(read_file(base), "qrstuvwxy");
  EXPECT_EQ(f.written(), 9u);

  // A file filled exactly is rotated by the next non-empty write, not by the one that filled it.
  write(f, "z");
  EXPECT_FALSE(fs::exists(tmp / "app.log.3"));
  write(f, "");
  EXPECT_FALSE(fs::exists(tmp / "app.log.3"));
  write(f, "!");
  EXPECT_EQ(read_file(tmp / "app.log.1"), "qrstuvwxyz");
  EXPECT_EQ(read_file(base), "!");

  // A zero split limit is refused when the writer is created.
  EXPECT_FALSE(RotatingFile::create(tmp / "other.log", 9, trigger::SplitAtBytes{0}, {}));
}

TEST(RotatingFileTrigger, LineCountRotatesAfterTheNewlineThatReachesTheLimit) {
  TempDir tmp;
  fs::path base = tmp / "app.log";
  auto f = make(base, trigger::LineCount{2});
  // The second newline brings the count to the limit 2, so "a\nb\n" is rotated at once and "c"
  // starts the new file with 0 complete lines.
  write(f, "a\nb\nc");
  EXPECT_EQ(read_file(tmp / "app.log.1"), "a\nb\n");
  EXPECT_EQ(read_file(base), "c");
  EXPECT_EQ(f.written(), 0u);
  // The newline finishes "c", so the count becomes 1.
  write(f, "\n");
  EXPECT_EQ(f.written(), 1u);

  // An existing file's lines count, the unfinished last one included.
  TempDir tmp2;
  write_file(tmp2 / "app.log", "x\ny");
  auto g = make(tmp2 / "app.log", trigger::LineCount{3});
  // One newline plus the unfinished "y" give 2, below the limit 3, so nothing rotates at opening.
  EXPECT_EQ(g.written(), 2u);

  // Limit 0: every line in a file of its own; text without a newline never rotates.
  TempDir tmp3;
  auto h = make(tmp3 / "app.log", trigger::LineCount{0});
  write(h, "1\n2\n3");
  // "1\n" rotated first and was pushed to number 2 when "2\n" rotated.
  EXPECT_EQ(read_file(tmp3 / "app.log.2"), "1\n");
  EXPECT_EQ(read_file(tmp3 / "app.log.1"), "2\n");
  EXPECT_EQ(read_file(tmp3 / "app.log"), "3");
}

// Sets TZ to UTC for each test, so local calendar fields equal UTC ones, and afterwards restores
// the earlier value or its absence. tzset makes the C library read TZ again after each change.
class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // timegm reads the fields as UTC whatever TZ holds, so the seconds it returns match what
  // LocalTime sees under the forced zone.
  static std::time_t at(int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return timegm(&tm);
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(UtcZone, PeriodRules) {
  struct Case {
    RotationPeriod period;
    std::time_t last;
    std::time_t now;
    bool changed;
  };
  // Each row reads last -> now. The last Hour row changes only because the hour field differs
  // after a set-back. The second Week row stays inside one week but crosses a year, and still
  // counts as changed.
  const Case cases[] = {
      {RotationPeriod::Day, at(2026, 3, 1, 23, 59), at(2026, 3, 2, 0, 0), true},
      {RotationPeriod::Day, at(2026, 3, 2, 0, 0), at(2026, 3, 1, 0, 0), false},  // clock set back
      {RotationPeriod::Day, at(2026, 3, 2, 0, 0), at(2026, 3, 2, 23, 59), false},
      {RotationPeriod::Hour, at(2026, 3, 1, 10, 59), at(2026, 3, 1, 11, 0), true},
      {RotationPeriod::Hour, at(2026, 3, 1, 10, 0), at(2026, 3, 2, 10, 0), true},
      {RotationPeriod::Hour, at(2026, 3, 1, 11, 0), at(2026, 3, 1, 10, 0), true},  // back, differs
      {RotationPeriod::Hour, at(2026, 3, 1, 10, 0), at(2026, 3, 1, 10, 59), false},
      {RotationPeriod::Week, at(2025, 12, 28, 12, 0), at(2025, 12, 29, 12, 0), true},  // 52 -> 1
      {RotationPeriod::Week, at(2026, 12, 31, 12, 0), at(2027, 1, 1, 12, 0), true},  // same week, new year
      {RotationPeriod::Week, at(2026, 3, 2, 0, 0), at(2026, 3, 8, 23, 0), false},
      {RotationPeriod::Month, at(2026, 3, 31, 23, 0), at(2026, 4, 1, 0, 0), true},
      {RotationPeriod::Month, at(2026, 4, 1, 0, 0), at(2026, 3, 1, 0, 0), true},
      {RotationPeriod::Month, at(2026, 3, 1, 0, 0), at(2026, 3, 31, 0, 0), false},
      {RotationPeriod::Year, at(2026, 12, 31, 23, 59), at(2027, 1, 1, 0, 0), true},
      {RotationPeriod::Year, at(2027, 1, 1, 0, 0), at(2026, 12, 31, 0, 0), false},
  };
  for (const Case& c : cases) {
    // The period is streamed as an int so a failing row can be found.
    EXPECT_EQ(period_changed(c.period, LocalTime::from(c.last), LocalTime::from(c.now)), c.changed)
        << static_cast<int>(c.period) << " " << c.last << " -> " << c.now;
  }
}

// Also in 2040, past the end of a 32-bit time_t: the file's time and the clock of the 32-bit
// board reach that far.
TEST_F(UtcZone, PeriodWriterStartsFromTheFileTimeAndFollowsItsWrites) {
  for (int year : {2026, 2040}) {
    SCOPED_TRACE(year);
    TempDir tmp;
    fs::path base = tmp / "app.log";
    write_file(base, "old\n");
    // Both access and modification times are set to 23:59; the writer takes the file's time as the
    // time of its last write.
    utimbuf times{at(year, 3, 1, 23, 59), at(year, 3, 1, 23, 59)};
    ASSERT_EQ(utime(base.c_str(), &times), 0);
    struct stat st {};
    ASSERT_EQ(::stat(base.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, at(year, 3, 1, 23, 59));
    auto f = make(base, trigger::Period{RotationPeriod::Day});
    std::time_t clock = at(year, 3, 2, 0, 0);
    // The lambda captures clock by reference, so each later assignment moves the writer's time.
    f.set_clock([&] { return std::chrono::system_clock::from_time_t(clock); });

    // Midnight of the next day has a different Day field than the file time, so "old\n" is rotated
    // away before this write.
    write(f, "midnight\n");
    EXPECT_EQ(read_file(tmp / "app.log.1"), "old\n");
    clock = at(year, 3, 1, 12, 0);  // set back a day: no rotation, the earlier time is kept
    write(f, "back\n");
    EXPECT_FALSE(fs::exists(tmp / "app.log.2"));
    clock = at(year, 3, 2, 0, 0);
    // The last time is now the set-back day, so going forward to the next day counts as a change:
    // the file holding "midnight" and "back" becomes number 1.
    write(f, "again\n");
    EXPECT_EQ(read_file(tmp / "app.log.1"), "midnight\nback\n");
    EXPECT_EQ(read_file(base), "again\n");
  }
}

// ---- The kept set and compression ----

struct CompressionCase {
  // tool is the program whose test mode must accept the file; decode turns the file's bytes back
  // into text.
  CompressionKind kind;
  const char* tool;
  std::string (*decode)(const std::string&);
};

class KeptFiles : public ::testing::TestWithParam<CompressionCase> {};

TEST_P(KeptFiles, MoreRotationsThanKeptLeaveExactlyTheKeptCompressedFiles) {
  const CompressionCase& c = GetParam();
  TempDir tmp;
  fs::path base = tmp / "app.log";
  // With limit 0 every write to a non-empty file rotates first: the first write finds the file
  // empty, so six writes make five rotations, and keeping 3 deletes the two oldest.
  auto f = make(base, trigger::AfterBytes{0}, 3, Compression{true, c.kind, 0});
  for (int i = 1; i <= 6; ++i) write(f, "line " + std::to_string(i) + "\n");
  std::string ext(extension(c.kind));
  EXPECT_EQ(rotated_names(tmp.path(), "app.log"),
            (std::vector<std::string>{"app.log.1" + ext, "app.log.2" + ext, "app.log.3" + ext}));
  for (int n = 1; n <= 3; ++n) {
    fs::path p = tmp / ("app.log." + std::to_string(n) + ext);
    EXPECT_TRUE(tool_accepts(c.tool, p)) << p;
    EXPECT_EQ(c.decode(read_file(p)), "line " + std::to_string(6 - n) + "\n");
  }
  EXPECT_EQ(read_file(base), "line 6\n");
  // The writer's own list agrees with what is on disk.
  EXPECT_EQ(f.rotated(), (std::vector<RotatedFile>{{1, c.kind}, {2, c.kind}, {3, c.kind}}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, KeptFiles,
                         ::testing::Values(CompressionCase{CompressionKind::Gzip, "gzip", gunzip},
                                           CompressionCase{CompressionKind::Zstd, "zstd", unzstd}),
                         [](const auto& info) {
                           // Gives readable names to the instances in test output instead of
                           // numeric indices.
                           return info.param.kind == CompressionKind::Gzip ? "Gzip" : "Zstd";
                         });

TEST(RotatedFiles, GzipHeaderNamesNoSystemAndNoTime) {
  TempDir tmp;
  auto f = make(tmp / "app.log", trigger::AfterBytes{0}, 9, Compression{true, CompressionKind::Gzip, 0});
  write(f, std::string(100000, 'q'));
  // This write rotates the 100000-byte file, which is then compressed as number 1.
  write(f, "x");
  std::string gz = read_file(tmp / "app.log.1.gz");
  // The size check guards the substr and gunzip calls below against a truncated file.
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  EXPECT_EQ(gunzip(gz), std::string(100000, 'q'));
}

TEST(RotatedFiles, PlainNewestAndDisabledCompression) {
  TempDir tmp;
  // Four writes make three rotations; with plain_newest 2, numbers 1 and 2 stay plain and only
  // number 3 is compressed.
  auto f = make(tmp / "app.log", trigger::AfterBytes{0}, 9, Compression{true, CompressionKind::Gzip, 2});
  for (int i = 0; i < 4; ++i) write(f, "x");
  EXPECT_EQ(rotated_names(tmp.path(), "app.log"),
            (std::vector<std::string>{"app.log.1", "app.log.2", "app.log.3.gz"}));

  TempDir off;
  // With enabled false the kind is ignored and all three copies stay plain.
  auto g = make(off / "app.log", trigger::AfterBytes{0}, 9, Compression{false, CompressionKind::Gzip, 0});
  for (int i = 0; i < 4; ++i) write(g, "x");
  EXPECT_EQ(rotated_names(off.path(), "app.log"),
            (std::vector<std::string>{"app.log.1", "app.log.2", "app.log.3"}));
}

TEST(RotatedFiles, TenthRotationWithNineGzipFilesKeepsOneToNine) {
  TempDir tmp;
  fs::path base = tmp / "app.log";
  for (int n = 1; n <= 9; ++n) write_file(tmp / ("app.log." + std::to_string(n) + ".gz"), "x");
  write_file(base, "current");
  // The nine existing copies already fill max_rotated 9. The rotation moves each one up, deletes
  // the one pushed to number 10, and compresses the old active file as the new number 1.
  auto f = make(base, trigger::AfterBytes{0}, 9, Compression{true, CompressionKind::Gzip, 0});
  write(f, "next");
  std::vector<std::string> expected;
  for (int n = 1; n <= 9; ++n) expected.push_back("app.log." + std::to_string(n) + ".gz");
  // Sorted the way rotated_names sorts, as plain strings.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rotated_names(tmp.path(), "app.log"), expected);
  EXPECT_EQ(gunzip(read_file(tmp / "app.log.1.gz")), "current");
}

TEST(RotatedFiles, StrayNumberZeroKeepsItsPlaceAndCounts) {
  TempDir tmp;
  write_file(tmp / "app.log.0", "zero");
  auto f = make(tmp / "app.log", trigger::AfterBytes{0}, 3, Compression{true, CompressionKind::Gzip, 0});
  // Five writes make four rotations. Index 0 lies below the slot the active file moves into, so
  // the shifts leave it in place. It still counts toward the three kept, so only 1 and 2 stay
  // beside it, and it is compressed like the others.
  for (int i = 0; i < 5; ++i) write(f, "x");
  EXPECT_EQ(rotated_names(tmp.path(), "app.log"),
            (std::vector<std::string>{"app.log.0.gz", "app.log.1.gz", "app.log.2.gz"}));
  EXPECT_EQ(gunzip(read_file(tmp / "app.log.0.gz")), "zero");
}

// ---- Scan and stale duplicates ----

TEST(RotatedFiles, ScanAcceptsOnlyRegularFilesWithOneIndexAndOneExtension) {
  TempDir tmp;
  // Only "+7", "2.zst" and 4294967295, the largest uint32, are accepted. A second '+', a sign '-',
  // an empty index, a trailing letter, an unknown extension and a .tmp name do not parse.
  // "3.gz.gz" loses one ".gz" and "3.gz" is no index. 4294967296 overflows, and other.log.4 has
  // another base.
  for (const char* name : {"app.log.+7", "app.log.2.zst", "app.log.4294967295", "app.log.-1",
                           "app.log.4294967296", "app.log.", "app.log.3.txt", "app.log.3.gz.gz",
                           "app.log.8.gz.tmp", "app.log.1x", "other.log.4", "app.log.++5"}) {
    write_file(tmp / name, "x");
  }
  // The scan skips a directory named like a rotated file. A symlink to a regular file is accepted;
  // a dangling one is not.
  fs::create_directory(tmp / "app.log.5");
  write_file(tmp / "target", "x");
  fs::create_symlink(tmp / "target", tmp / "app.log.6.gz");
  fs::create_symlink(tmp / "missing", tmp / "app.log.9");
  auto f = make(tmp / "app.log", trigger::Never{});
  EXPECT_EQ(f.rotated(), (std::vector<RotatedFile>{{2, CompressionKind::Zstd},
                                                   {6, CompressionKind::Gzip},
                                                   {7, std::nullopt},
                                                   {4294967295u, std::nullopt}}));
}

TEST(RotatedFiles, StaleDuplicatesKeepTheConfiguredCompressionElseTheLastName) {
  struct Case {
    Compression compression;
    std::vector<std::string> present;
    std::vector<std::string> left;
  };
  const Compression gzip{true, CompressionKind::Gzip, 0};
  const Compression off{false, CompressionKind::Gzip, 0};
  // With gzip configured the .gz copy beats the others. With only a plain and a .zst copy, the
  // .zst one stays. With compression off the plain copy stays.
  const Case cases[] = {
      {gzip, {"3", "3.gz"}, {"3.gz"}},
      {gzip, {"3", "3.zst"}, {"3.zst"}},
      {gzip, {"3", "3.gz", "3.zst"}, {"3.gz"}},
      {off, {"3", "3.gz", "3.zst"}, {"3"}},
      {gzip, {"3", "03.gz"}, {"03.gz", "3"}},  // different index texts never compete
  };
  for (const Case& c : cases) {
    TempDir tmp;
    for (const auto& s : c.present) write_file(tmp / ("app.log." + s), s);
    // Creating the writer runs the scan and the removal of duplicates; the writer itself is thrown
    // away at once.
    make(tmp / "app.log", trigger::Never{}, 9, c.compression);
    std::vector<std::string> expected;
    for (const auto& s : c.left) expected.push_back("app.log." + s);
    EXPECT_EQ(rotated_names(tmp.path(), "app.log"), expected) << c.present.size();
  }
}

// ---- Failures ----

TEST(RotatedFiles, ShiftChecksItsSourceAndTarget) {
  TempDir tmp;
  fs::path base = tmp / "app.log";
  auto f = make(base, trigger::AfterBytes{0});
  fs::create_directory(tmp / "app.log.1");  // stands where the active file must go
  // The first write finds an empty file and does not rotate; the rotation of the second write
  // finds the directory in the way.
  write(f, "x");
  auto r = f.rotating_file_write("y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->message(), "BUG: expected new path not to exist: " + (tmp / "app.log.1").native());

  TempDir tmp2;
  auto g = make(tmp2 / "app.log", trigger::Never{});
  fs::remove(tmp2 / "app.log");
  // nullopt stands for the active file as source; with it removed, the source check fails before
  // any rename.
  auto s = g.shift_rotated_file(std::nullopt);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error()->message(), "BUG: expected old path to exist: " + (tmp2 / "app.log").native());
}

TEST(RotatedFiles, ConstructionFailuresNameTheirStepAndPath) {
  TempDir tmp;
  // A regular file where a directory is needed, and a directory where the active file is needed.
  write_file(tmp / "file", "");
  fs::create_directories(tmp / "logs" / "app.log");
  struct Case {
    fs::path base;
    std::string message;
  };
  const Case cases[] = {
      {tmp / "file" / "sub" / "app.log", "cannot create log directory " +
                                             (tmp / "file" / "sub").native() +
                                             ": Not a directory (os error 20)"},
      {tmp / "logs" / "app.log", "cannot open log file " + (tmp / "logs" / "app.log").native() +
                                     ": Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    auto r = RotatingFile::create(c.base, 9, trigger::Never{}, {});
    ASSERT_FALSE(r) << c.base;
    EXPECT_EQ(platform::render_colon_chain(*r.error()), c.message);
  }
  // A bare file name has no directory part, and create refuses it.
  auto bare = RotatingFile::create("app.log", 9, trigger::Never{}, {});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error()->message(), "BUG: Parent path doesn't exist");
}

TEST(RotatedFiles, MovedAwayActiveFileIsCreatedAgainBeforeTheNextWrite) {
  TempDir tmp;
  fs::path base = tmp / "app.log";
  auto f = make(base, trigger::AfterBytes{1000});
  write(f, "before\n");
  // The writer notices that its open file is no longer at the base path and opens a new file there
  // before writing.
  fs::rename(base, tmp / "moved.log");
  write(f, "after\n");
  EXPECT_EQ(read_file(tmp / "moved.log"), "before\n");
  EXPECT_EQ(read_file(base), "after\n");
  // The count restarted with the new file: only "after\n", 6 bytes.
  EXPECT_EQ(f.written(), 6u);
}

TEST(RotatedFiles, RemovedLogDirectoryIsCreatedAgainAtTheNextRotation) {
  TempDir tmp;
  fs::path dir = tmp / "logs";
  auto f = make(dir / "app.log", trigger::AfterBytes{0});
  write(f, "lost");
  fs::remove_all(dir);
  write(f, "x");  // the path is gone: directory and file are made again before the write
  EXPECT_TRUE(fs::is_directory(dir));
  // No number 1 appears: "lost" went with the directory, and the new file held nothing to rotate.
  EXPECT_FALSE(fs::exists(dir / "app.log.1"));
  EXPECT_EQ(read_file(dir / "app.log"), "x");
}

// ---- Crash safety and other writers ----

TEST(RotatedFiles, CompressionIsNeverSeenHalfDone) {
  // A crash after the compressed copy was completed but before its plain twin was deleted:
  // the copy is whole and wins; a torn temporary stream is no rotated file.
  TempDir tmp;
  fs::path base = tmp / "app.log";
  write_file(tmp / "app.log.1", "complete text\n");
  {
    // A writer on another base makes a real gzip copy of the same text; it is renamed into place
    // beside the plain app.log.1.
    auto writer = make(tmp / "scratch.log", trigger::AfterBytes{0}, 9,
                       Compression{true, CompressionKind::Gzip, 0});
    write(writer, "complete text\n");
    write(writer, "x");
    fs::rename(tmp / "scratch.log.1.gz", tmp / "app.log.1.gz");
  }
  // Its .tmp name keeps the scan from taking it as number 2.
  write_file(tmp / "app.log.2.gz.tmp", "\x1f\x8b torn");
  auto f = make(base, trigger::AfterBytes{0}, 9, Compression{true, CompressionKind::Gzip, 0});
  // Opening kept the compressed copy of index 1, which the configured kind favours, and deleted
  // its plain twin.
  EXPECT_FALSE(fs::exists(tmp / "app.log.1"));
  EXPECT_EQ(gunzip(read_file(tmp / "app.log.1.gz")), "complete text\n");
  EXPECT_EQ(f.rotated(), (std::vector<RotatedFile>{{1, CompressionKind::Gzip}}));
}

TEST(RotatedFiles, FailedCompressionLeavesThePlainFile) {
  TempDir tmp;
  fs::path base = tmp / "app.log";
  auto f = make(base, trigger::AfterBytes{0}, 9, Compression{true, CompressionKind::Gzip, 0});
  fs::create_directory(tmp / "app.log.1.gz.tmp");  // the temporary stream cannot be created
  write(f, "text\n");
  // The rotation moves the file to number 1, then the compressed copy cannot be created; that
  // error is returned although the rotation itself stands.
  auto r = f.rotating_file_write("more\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file(tmp / "app.log.1"), "text\n");
  EXPECT_FALSE(fs::exists(tmp / "app.log.1.gz"));
  EXPECT_EQ(f.rotated(), (std::vector<RotatedFile>{{1, std::nullopt}}));
  // The rotation proper happened: the active file is fresh and open.
  EXPECT_TRUE(f.is_open());
  EXPECT_EQ(f.written(), 0u);
}

TEST(RotatedFiles, WriterFollowsAFileRotatedByAnotherProcess) {
  TempDir tmp;
  fs::path base = tmp / "app.log";
  auto first = make(base, trigger::AfterBytes{100});
  auto second = make(base, trigger::AfterBytes{100});
  write(first, "from first\n");
  // The second writer moves the file that the first writer holds open to number 1.
  ASSERT_TRUE(second.rotate());
  write(first, "after rotation\n");
  EXPECT_EQ(read_file(tmp / "app.log.1"), "from first\n");
  EXPECT_EQ(read_file(base), "after rotation\n");
  // The count covers only what the first writer wrote after it reopened the base path.
  EXPECT_EQ(first.written(), std::string("after rotation\n").size());
}

TEST(RotatedFiles, OpeningWaitsForTheRotationOfAnotherWriter) {
  // Another writer's rotation, stopped under its lock between writing the compressed copy and
  // deleting the plain file: a writer opened meanwhile must leave both to it.
  TempDir tmp;
  fs::path base = tmp / "app.log";
  write_file(tmp / "app.log.1", "text\n");
  write_file(tmp / "app.log.1.gz", "");
  // The test takes the exclusive rotation lock itself and so plays the rotating writer; fstat
  // gives the lock file's inode for lock_waiter_on in the loop below.
  auto lock = platform::open_lock_file(rotation_lock_path(base));
  ASSERT_TRUE(lock);
  ASSERT_TRUE(platform::flock_fd(lock->get(), LOCK_EX));
  struct stat st{};
  ASSERT_EQ(::fstat(lock->get(), &st), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // _exit skips the test framework's teardown in the child and reports the result only through
    // the exit status.
    auto f = RotatingFile::create(base, 9, trigger::AfterBytes{64},
                                  Compression{true, CompressionKind::Gzip, 0});
    ::_exit(f ? 0 : 1);
  }
  int status = 0;
  pid_t ended = 0;
  // Polls every millisecond until lock_waiter_on reports for this inode or the child ends; ended
  // stays 0 only while the child is still running.
  while (!lock_waiter_on(st.st_ino) && (ended = ::waitpid(child, &status, WNOHANG)) == 0)
    ::usleep(1000);
  EXPECT_EQ(ended, 0) << "the writer was opened while another one rotated";
  EXPECT_TRUE(fs::exists(tmp / "app.log.1"));
  // The rotation ends: its own deletion of the plain file must find it.
  EXPECT_TRUE(platform::remove_file(tmp / "app.log.1"));
  // Releasing the lock lets the child's create go on.
  platform::unlock_file(lock->get());
  if (ended == 0) {
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(RotatedFiles, ConcurrentWritersNeitherLoseNorDuplicateAnEvent) {
  TempDir tmp;
  fs::path base = tmp / "app.log";
  constexpr int kWriters = 4;
  constexpr int kEvents = 400;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // 100000 kept copies mean no copy is deleted, so every event stays on disk to be counted.
      auto f = RotatingFile::create(base, 100000, trigger::AfterBytes{64},
                                    Compression{true, CompressionKind::Gzip, 0});
      int failures = f ? 0 : 1;
      for (int i = 0; f && i < kEvents; ++i) {
        // Each line is unique to its writer and event, so a lost or doubled event shows in the
        // counts below.
        std::string line = "w" + std::to_string(w) + " e" + std::to_string(i) + "\n";
        if (!f->rotating_file_write(line)) ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write failed";
  }
  // The active file plus every decompressed copy must hold each of the 1600 lines exactly once.
  std::string all = read_file(base);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    std::string name = e.path().filename();
    if (name.ends_with(".gz")) all += gunzip(read_file(e.path())), ++files;
  }
  std::map<std::string, int> seen;
  std::istringstream lines(all);
  for (std::string line; std::getline(lines, line);) ++seen[line];
  EXPECT_EQ(seen.size(), std::size_t{kWriters * kEvents});
  for (const auto& [line, count] : seen) EXPECT_EQ(count, 1) << line;
  // Every rotation moved a file that held more than the limit: none took a slot twice.
  EXPECT_LE(files, all.size() / 65);
}

}  // namespace
}  // namespace logturn
