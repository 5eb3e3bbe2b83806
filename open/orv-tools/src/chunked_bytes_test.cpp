#include "open/orv-tools/src/chunked_bytes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace orv_tools {
namespace {

std::string pattern(std::size_t n, std::size_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i + seed) * 131 + (i >> 9));
  return s;
}

// Takes everything, in pieces of at most `step` bytes.
std::string drain(ChunkedBytes& bytes, std::size_t step) {
  std::string out;
  while (!bytes.empty()) {
    auto front = bytes.front();
    std::size_t n = std::min(step, front.size());
    out.append(front.substr(0, n));
    bytes.take(n);
  }
  return out;
}

TEST(ChunkedBytes, KeepsTheOrderAcrossChunksAndInterleavedUse) {
  ChunkedBytes bytes;
  std::string expected;
  std::string taken;
  // Appends and takes of odd sizes that straddle the chunk boundaries, with a fill through
  // room()/commit() in between, as a reader fills it.
  for (std::size_t round = 0; round < 6; ++round) {
    std::string piece = pattern(70000 * round + 1, round);
    bytes.append(piece);
    expected += piece;
    auto room = bytes.room();
    std::string more = pattern(std::min<std::size_t>(room.size(), 999), round + 7);
    std::copy(more.begin(), more.end(), room.begin());
    bytes.commit(more.size());
    expected += more;
    std::size_t half = bytes.size() / 2;
    while (half) {
      auto front = bytes.front();
      std::size_t n = std::min({half, front.size(), std::size_t{40000}});
      taken.append(front.substr(0, n));
      bytes.take(n);
      half -= n;
    }
  }
  EXPECT_EQ(bytes.size(), expected.size() - taken.size());
  taken += drain(bytes, 12345);
  EXPECT_EQ(taken, expected);
  EXPECT_TRUE(bytes.front().empty());
}

long resident_bytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  int got = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return got == 2 ? resident * ::sysconf(_SC_PAGESIZE) : -1;
}

TEST(ChunkedBytes, GivesChunksBackAsTheyAreTaken) {
  constexpr long kMiB = 1 << 20;
  ChunkedBytes bytes;
  bytes.append(std::string(32 * kMiB, 'x'));
  long full = resident_bytes();
  ASSERT_GT(full, 32 * kMiB);
  std::size_t left = 2 * kMiB;
  while (bytes.size() > left) bytes.take(std::min(bytes.front().size(), bytes.size() - left));
  // All but the last two or three chunks are gone; a doubling buffer would still hold 32 MiB.
  EXPECT_LT(resident_bytes(), full - 26 * kMiB);
  EXPECT_EQ(drain(bytes, kMiB), std::string(left, 'x'));
}

}  // namespace
}  // namespace orv_tools
