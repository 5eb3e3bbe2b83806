/*
 * Tests the netcat helpers against real pipes and socket pairs. poll_timeout_ms turns an optional
 * deadline into a poll timeout. netcat_read_all reads to end of stream within one deadline, and
 * netcat_write_all drains a ChunkedBytes buffer and reports poll errors and timeouts as messages.
 * set_nonblocking keeps the descriptor's other flags. Small helpers build deadlines and buffers
 * and flatten a buffer back into a string.
 */
#include "open/orv-tools/src/netcat.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <thread>

namespace orv_tools {
namespace {

using namespace std::chrono_literals;

// Owns both ends of a close-on-exec pipe; they stay -1 if pipe2 fails. Each close sets its end to
// -1, so a test may close one end early and the destructor skips it.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) r = fds[0], w = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (r >= 0) ::close(r), r = -1;
  }
  void close_write() {
    if (w >= 0) ::close(w), w = -1;
  }
};

// A deadline measured on NetcatClock, `ms` from now.
Deadline in(std::chrono::milliseconds ms) { return NetcatClock::now() + ms; }

ChunkedBytes bytes_of(std::string_view text) {
  ChunkedBytes bytes;
  bytes.append(text);
  return bytes;
}

// Takes the buffer by reference and drains it: each front chunk is appended, then taken, until the
// buffer is empty.
std::string joined(ChunkedBytes& bytes) {
  std::string out;
  while (!bytes.empty()) {
    auto front = bytes.front();
    out.append(front);
    bytes.take(front.size());
  }
  return out;
}

TEST(PollTimeout, FollowsTheDeadline) {
  auto now = NetcatClock::now();
  EXPECT_EQ(poll_timeout_ms(std::nullopt, now), -1);
  EXPECT_EQ(poll_timeout_ms(now, now), 0);
  EXPECT_EQ(poll_timeout_ms(now - 5s, now), 0);
  // Truncated toward zero: 1500 ms plus 999 us still gives 1500, not 1501.
  EXPECT_EQ(poll_timeout_ms(now + 1500ms + 999us, now), 1500);  // rounded down
  // A year in milliseconds overflows int, so the result is clamped to INT_MAX.
  EXPECT_EQ(poll_timeout_ms(now + std::chrono::hours(24 * 365), now), INT_MAX);
}

TEST(ReadAll, ReadsAStreamLargerThanOneChunkToItsEnd) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // One MiB of bytes that vary with position, so a dropped, repeated or reordered chunk changes
  // the content and not just the size.
  std::string sent(1 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
  // The writer runs alongside the read. Closing its end afterwards is what gives the reader end of
  // stream.
  std::thread writer([&] {
    auto bytes = bytes_of(sent);
    ASSERT_EQ(netcat_write_all(sv[1], std::nullopt, bytes).value(), sent.size());
    EXPECT_TRUE(bytes.empty());
    ::close(sv[1]);
  });
  // Sixty seconds only keeps a broken read from hanging the test.
  auto got = netcat_read_all(sv[0], in(60s));
  writer.join();
  ::close(sv[0]);
  ASSERT_TRUE(got.has_value()) << got.error()->message();
  EXPECT_EQ(got->size(), sent.size());
  EXPECT_EQ(joined(*got), sent);
}

TEST(ReadAll, TheDeadlineBoundsTheWholeReadNotIdleTime) {
  Pipe p;
  std::atomic<bool> done{false};
  // A trickle that never stops: an idle limit would never fire.
  std::thread trickle([&] {
    while (!done) {
      if (::write(p.w, "x", 1) != 1) break;
      std::this_thread::sleep_for(5ms);
    }
  });
  // Data arrives every 5 ms, yet the read must still fail once 150 ms have passed in total.
  auto got = netcat_read_all(p.r, in(150ms));
  done = true;
  trickle.join();
  ASSERT_FALSE(got.has_value());
  // The message names the descriptor number.
  EXPECT_EQ(got.error()->message(), "Read from '" + std::to_string(p.r) + "' fd timed out.");
}

TEST(WriteAll, EmptyBufferReturnsAtOnceWithoutPolling) {
  // A descriptor that is not open would fail any poll.
  ChunkedBytes none;
  // Descriptor -1 and an already-expired deadline: a result of 0 shows that nothing was polled or
  // written.
  auto n = netcat_write_all(-1, in(0ms), none);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
}

TEST(WriteAll, Failures) {
  {
    Pipe p;
    // With no reader left, the failure surfaces as POLLERR from poll, as the expected message
    // shows.
    p.close_read();
    auto data = bytes_of("data");
    auto r = netcat_write_all(p.w, std::nullopt, data);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error()->message(), "Socket error: POLLERR.");
  }
  {
    Pipe p;
    // Nonblocking, so a full pipe makes the write return instead of blocking past the 100 ms
    // deadline.
    ASSERT_EQ(::fcntl(p.w, F_SETFL, O_NONBLOCK), 0);
    auto big = bytes_of(std::string(1 << 20, 'a'));  // more than the pipe holds, never read
    auto r = netcat_write_all(p.w, in(100ms), big);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error()->message(), netcat_write_timeout_message(p.w));
    EXPECT_EQ(netcat_write_timeout_message(7), "Write to '7' fd timed out.");
  }
}

TEST(SetNonblocking, AddsTheFlagOrReportsTheErrnoForm) {
  Pipe p;
  int before = ::fcntl(p.r, F_GETFL);
  ASSERT_TRUE(set_nonblocking(p.r).has_value());
  // The existing flags are kept; only O_NONBLOCK is added.
  EXPECT_EQ(::fcntl(p.r, F_GETFL), before | O_NONBLOCK);
  auto bad = set_nonblocking(-1);
  ASSERT_FALSE(bad.has_value());
  // An errno failure is rendered as its symbolic name, a colon, then the system's text.
  EXPECT_EQ(bad.error()->message(), "EBADF: Bad file descriptor");
}

}  // namespace
}  // namespace orv_tools
