#include "open/orv-tools/src/netcat.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <iterator>
#include <vector>

#include "open/orv-tools/src/subcommands.hpp"
#include "platform/core/text.hpp"
#include "platform/fs/fd.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/socket.hpp"
#include "platform/log/logger.hpp"

namespace orv_tools {

using platform::ErrorPtr;
using platform::OsError;
using platform::Result;

namespace {

constexpr std::size_t kChunk = 32768;

void netcat_event(const std::string& message) {
  platform::log::event_logger().debug("orv_tools::netcat", message);
}

std::unexpected<ErrorPtr> fail_sys(int code) { return platform::fail(NetcatError::sys(code)); }
std::unexpected<ErrorPtr> fail_os(int code) { return platform::fail(OsError(code)); }

// A failure of the system while connecting, which names the peer as the command line gave it.
std::unexpected<ErrorPtr> fail_connect(const std::string& peer, int code) {
  return platform::fail(
      platform::MessageError(platform::fmt("Can't connect to '{}'", {platform::escape_value(peer)}),
                             platform::share(OsError(code))));
}

bool would_block(const OsError& e) { return e.code() == EAGAIN || e.code() == EWOULDBLOCK; }

// One read of at most one chunk, appended to `buffer`; the count read (0 at the end of data).
std::expected<std::size_t, OsError> read_chunk(int fd, ChunkedBytes& buffer) {
  auto room = buffer.room();
  auto got = platform::read_some(fd, room.first(std::min(room.size(), kChunk)));
  if (got) buffer.commit(*got);
  return got;
}

}  // namespace

namespace {

constexpr platform::VariantRow kRows[] = {
    {"Lookup", "failed to lookup address information: {}", "text"},
    {"UnknownFamily", "Unknown IP address family."},
    {"ZeroTimeout", "cannot set a 0 duration timeout"},
    {"ConnectTimedOut", "connection timed out"},
    {"NoErrorAfterHup", "no error set after POLLHUP"},
    {"ReadTimedOut", "Read from '{}' fd timed out.", "fd"},
    {"WriteTimedOut", "Write to '{}' fd timed out.", "fd"},
    {"PollErr", "Socket error: POLLERR."},
    {"PollHup", "Socket closed: POLLHUP."},
    {"WriteZero", "Write error: write zero."},
    {"Sys", "{1}", "source"},
};
static_assert(std::size(kRows) == std::to_underlying(NetcatError::Kind::Sys) + 1);

}  // namespace

NetcatError::NetcatError(Kind kind, std::vector<platform::Field> fields)
    : VariantError(kRows[std::to_underlying(kind)], std::move(fields)) {}

NetcatError NetcatError::sys(int code) {
  OsError os(code);
  return NetcatError(Kind::Sys, {platform::Field::raw(os.debug()), os.errno_form()});
}

std::string netcat_write_timeout_message(int fd) {
  return NetcatError(NetcatError::Kind::WriteTimedOut, {platform::Field::number(fd)}).message();
}

int poll_timeout_ms(Deadline deadline, NetcatClock::time_point now) {
  if (!deadline) return -1;
  if (*deadline <= now) return 0;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count();
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

Result<void> set_nonblocking(int fd) {
  auto flags = platform::status_flags(fd);
  if (!flags) return fail_sys(flags.error().code());
  if (auto r = platform::set_status_flags(fd, *flags | O_NONBLOCK); !r)
    return fail_sys(r.error().code());
  return {};
}

Result<ChunkedBytes> netcat_read_all(int fd, Deadline deadline, ChunkedBytes buffer) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    auto n = platform::poll_fds({&p, 1}, poll_timeout_ms(deadline));
    if (!n) return fail_sys(n.error().code());
    if (*n == 0)
      return platform::fail(
          NetcatError(NetcatError::Kind::ReadTimedOut, {platform::Field::number(fd)}));
    if (p.revents & POLLERR) return platform::fail(NetcatError(NetcatError::Kind::PollErr));
    // A descriptor that is not open would otherwise be polled for ever.
    if (p.revents & POLLNVAL) return fail_sys(EBADF);
    if (p.revents & POLLIN) {
      auto got = read_chunk(fd, buffer);
      if (got && *got > 0) continue;
      if (got) return buffer;
      if (!would_block(got.error())) return fail_sys(got.error().code());
    }
    if (p.revents & POLLHUP) return buffer;
  }
}

Result<std::size_t> netcat_write_all(int fd, Deadline deadline, ChunkedBytes& bytes,
                                     ChunkedBytes* arriving) {
  std::size_t written = 0;
  // Until the descriptor reports its end of data.
  bool reading = arriving != nullptr;
  while (!bytes.empty()) {
    pollfd p{fd, static_cast<short>(POLLOUT | (reading ? POLLIN : 0)), 0};
    auto n = platform::poll_fds({&p, 1}, poll_timeout_ms(deadline));
    if (!n) return fail_sys(n.error().code());
    if (*n == 0)
      return platform::fail(
          NetcatError(NetcatError::Kind::WriteTimedOut, {platform::Field::number(fd)}));
    if (p.revents & POLLERR) return platform::fail(NetcatError(NetcatError::Kind::PollErr));
    if (p.revents & POLLHUP) return platform::fail(NetcatError(NetcatError::Kind::PollHup));
    if (p.revents & POLLNVAL) return fail_sys(EBADF);
    if (reading && (p.revents & POLLIN)) {
      auto got = read_chunk(fd, *arriving);
      if (got && *got == 0) reading = false;
      if (!got && !would_block(got.error())) return fail_sys(got.error().code());
    }
    if (!(p.revents & POLLOUT)) continue;
    auto front = bytes.front();
    auto put = platform::write_some(fd, front.substr(0, std::min(kChunk, front.size())));
    if (put && *put > 0) {
      written += *put;
      bytes.take(*put);
    } else if (put) {
      return platform::fail(NetcatError(NetcatError::Kind::WriteZero));
    } else if (!would_block(put.error())) {
      return fail_sys(put.error().code());
    }
  }
  return written;
}

namespace {

struct PeerAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }

  std::string ip_text() const {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = family() == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr);
    ::inet_ntop(family(), raw, text, sizeof text);
    return text;
  }
};

PeerAddress ipv4_address(const in_addr& ip, std::uint16_t port) {
  PeerAddress a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr = ip;
  a.length = sizeof(sockaddr_in);
  return a;
}

PeerAddress ipv6_address(const in6_addr& ip, std::uint16_t port) {
  PeerAddress a;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  in6->sin6_addr = ip;
  a.length = sizeof(sockaddr_in6);
  return a;
}

// The addresses of `host` in the resolver's order; literals skip the resolver.
Result<std::vector<PeerAddress>> resolve(const std::string& host, std::uint16_t port) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return std::vector{ipv4_address(v4, port)};
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return std::vector{ipv6_address(v6, port)};

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // The resolver's documented channel: EAI_SYSTEM leaves the cause in errno.
    std::string text = rc == EAI_SYSTEM ? OsError(errno).message() : ::gai_strerror(rc);
    return platform::fail(NetcatError(NetcatError::Kind::Lookup, {text}));
  }
  std::vector<PeerAddress> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      out.push_back(ipv4_address(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, port));
    } else if (ai->ai_family == AF_INET6) {
      // The whole address, so that the scope of a link-local one ("fe80::1%eth0") is kept.
      PeerAddress a = ipv6_address({}, port);
      std::memcpy(&a.storage, ai->ai_addr, sizeof(sockaddr_in6));
      reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = htons(port);
      out.push_back(a);
    }
  }
  ::freeaddrinfo(list);
  return out;
}

Result<PeerAddress> choose_address(const std::vector<PeerAddress>& addresses) {
  for (int family : {AF_INET, AF_INET6})
    for (const auto& a : addresses)
      if (a.family() == family) return a;
  return platform::fail(NetcatError(NetcatError::Kind::UnknownFamily));
}

Result<void> set_socket_nonblocking(int fd, bool nonblocking) {
  auto flags = platform::status_flags(fd);
  if (!flags) return fail_os(flags.error().code());
  int wanted = nonblocking ? (*flags | O_NONBLOCK) : (*flags & ~O_NONBLOCK);
  if (auto r = platform::set_status_flags(fd, wanted); !r) return fail_os(r.error().code());
  return {};
}

// Waits for a connection in progress; `limit_ms` < 0 means without limit. `peer`: "host:port".
Result<void> await_connection(int fd, int limit_ms, const std::string& peer) {
  if (limit_ms == 0) return platform::fail(NetcatError(NetcatError::Kind::ZeroTimeout));
  auto start = NetcatClock::now();
  for (;;) {
    int remaining = INT_MAX;
    if (limit_ms > 0) {
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(NetcatClock::now() - start).count();
      if (elapsed >= limit_ms)
        return platform::fail(NetcatError(NetcatError::Kind::ConnectTimedOut));
      remaining = std::max(1, limit_ms - static_cast<int>(elapsed));
    }
    pollfd p{fd, POLLOUT, 0};
    auto n = platform::poll_fds({&p, 1}, remaining);
    if (!n) {
      if (n.error().code() == EINTR) continue;
      return fail_connect(peer, n.error().code());
    }
    if (*n == 0) continue;
    if (p.revents & (POLLHUP | POLLERR)) {
      auto pending = platform::pending_socket_error(fd);
      if (!pending) return fail_connect(peer, pending.error().code());
      if (*pending != 0) return fail_connect(peer, *pending);
      return platform::fail(NetcatError(NetcatError::Kind::NoErrorAfterHup));
    }
    return {};
  }
}

Result<platform::UniqueFd> connect_with_limit(const PeerAddress& address, int limit_ms,
                                              const std::string& peer) {
  auto fd = platform::open_socket(address.family(), SOCK_STREAM);
  if (!fd) return fail_connect(peer, fd.error().code());
  if (auto r = set_socket_nonblocking(fd->get(), true); !r) return std::unexpected(r.error());
  auto connected = platform::connect_socket(fd->get(), address.get(), address.length);
  if (auto r = set_socket_nonblocking(fd->get(), false); !r) return std::unexpected(r.error());
  if (connected) return std::move(*fd);
  if (connected.error().code() != EINPROGRESS) return fail_connect(peer, connected.error().code());
  if (auto r = await_connection(fd->get(), limit_ms, peer); !r) return std::unexpected(r.error());
  return std::move(*fd);
}

// The file-status flags of standard input and output as they were before netcat changed them;
// read by the signal handler, so plain ints written before it is installed.
volatile sig_atomic_t g_saved_flags[2] = {-1, -1};

void restore_stdio_flags() {
  for (int fd : {1, 0})
    if (g_saved_flags[fd] >= 0) ::fcntl(fd, F_SETFL, static_cast<int>(g_saved_flags[fd]));
}

// The catchable signals whose default action ends the process (with or without a core dump),
// the real-time ones added at run time. The stop signals only suspend it, and SIGKILL cannot be
// caught.
constexpr int kEndingSignals[] = {
    SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,
    SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
    SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGSYS,
};

bool ends_the_process(int sig) {
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) return true;
  return std::ranges::find(kEndingSignals, sig) != std::end(kEndingSignals);
}

// Puts the flags back, then lets the signal end the process as it would have without netcat.
// Everything here is async-signal-safe. A fault (SIGSEGV and the like) comes back when the
// handler returns and then ends the process; a sent signal is raised again.
void restore_and_die(int sig) {
  restore_stdio_flags();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);  // pending until the handler returns and unblocks it
}

// Puts the file-status flags of standard input and output back as they were: the descriptors
// are usually shared with the calling script, which would otherwise be left with a
// non-blocking pipe or terminal. Both are saved before either is changed, since they may be
// one open file description. While the guard lives, every signal that would end the process
// restores them first; a signal that is ignored or has a handler of its own (a sanitizer's) is
// left as it is.
class StdioFlagsGuard {
 public:
  StdioFlagsGuard() {
    for (int fd : {0, 1}) g_saved_flags[fd] = ::fcntl(fd, F_GETFL);
    struct sigaction handler {};
    handler.sa_handler = restore_and_die;
    // No second handler runs while one restores the flags.
    ::sigfillset(&handler.sa_mask);
    for (int sig = 1; sig < kSignalSlots && sig <= SIGRTMAX; ++sig) {
      if (!ends_the_process(sig) || ::sigaction(sig, nullptr, &previous_[sig]) != 0) continue;
      if (previous_[sig].sa_handler == SIG_DFL && !(previous_[sig].sa_flags & SA_SIGINFO) &&
          ::sigaction(sig, &handler, nullptr) == 0)
        replaced_[sig] = true;
    }
  }
  ~StdioFlagsGuard() {
    restore_stdio_flags();
    for (int sig = 1; sig < kSignalSlots; ++sig)
      if (replaced_[sig]) ::sigaction(sig, &previous_[sig], nullptr);
    g_saved_flags[0] = -1;
    g_saved_flags[1] = -1;
  }
  StdioFlagsGuard(const StdioFlagsGuard&) = delete;
  StdioFlagsGuard& operator=(const StdioFlagsGuard&) = delete;

 private:
  static constexpr int kSignalSlots = _NSIG;
  struct sigaction previous_[kSignalSlots] = {};
  bool replaced_[kSignalSlots] = {};
};

std::string count_text(std::size_t n) { return std::to_string(n); }

// The failure of a connection as the system recorded it: the socket's pending error (a reset
// from the peer), else `code`.
std::unexpected<ErrorPtr> connection_failure(int fd, int code) {
  auto pending = platform::pending_socket_error(fd);
  return fail_sys(pending && *pending != 0 ? *pending : code);
}

// Ends a connection without -N so that the peer gets the whole input. Closing a socket that
// has unread data resets the connection, and so does the peer's next word to a socket closed
// while the system was still handing the input over: either way the peer loses what it had
// not taken yet. So the write side is shut down (the peer sees the end of the data) and what
// arrives is read and dropped
// - for as long as the system holds input, or the end of data, that the peer has not
//   acknowledged, however long the peer takes; only the deadline ends this wait, as a write
//   that timed out;
// - then until the peer closes, for a short grace time at most, whether the peer is quiet or
//   keeps talking, so that a peer that keeps its connection open (a service waiting for the
//   next request) does not hold the run; the deadline ends this wait too, and the run
//   succeeds.
// A reset, or any other failure of the connection, means the peer did not take everything:
// it is the run's error.
Result<void> drain(int fd, Deadline deadline) {
  using std::chrono::milliseconds;
  // How often the acknowledgement is looked at while nothing arrives.
  constexpr milliseconds kRecheck{50};
  constexpr milliseconds kGrace{2000};

  if (auto r = platform::shutdown_sending(fd); !r) return connection_failure(fd, r.error().code());
  std::optional<NetcatClock::time_point> acknowledged_at;
  bool peer_ended = false;
  char sink[kChunk];
  for (;;) {
    auto queued = platform::unacknowledged_bytes(fd);
    if (!queued) return connection_failure(fd, queued.error().code());
    const auto now = NetcatClock::now();
    milliseconds wait = kRecheck;
    if (*queued == 0) {
      if (!acknowledged_at) acknowledged_at = now;
      const auto end = *acknowledged_at + kGrace;
      if (peer_ended || end <= now) return {};
      wait = std::chrono::ceil<milliseconds>(end - now);
    }
    const int left = poll_timeout_ms(deadline, now);
    if (left == 0) {
      if (acknowledged_at) return {};
      return platform::fail(
          NetcatError(NetcatError::Kind::WriteTimedOut, {platform::Field::number(fd)}));
    }
    const int wait_ms =
        left < 0 ? static_cast<int>(wait.count()) : std::min(left, static_cast<int>(wait.count()));
    // Once the peer has ended its data the socket stays readable (and hung up): only the
    // time passes until the next look, and a reset shows as the pending error.
    pollfd p{fd, POLLIN, 0};
    auto n = peer_ended ? platform::poll_fds({}, wait_ms) : platform::poll_fds({&p, 1}, wait_ms);
    if (!n && n.error().code() == EINTR) continue;
    if (!n) return fail_sys(n.error().code());
    if (peer_ended) {
      auto pending = platform::pending_socket_error(fd);
      if (!pending) return fail_sys(pending.error().code());
      if (*pending != 0) return fail_sys(*pending);
      continue;
    }
    if (p.revents & POLLERR) {
      auto pending = platform::pending_socket_error(fd);
      if (pending && *pending != 0) return fail_sys(*pending);
      return platform::fail(NetcatError(NetcatError::Kind::PollErr));
    }
    if (p.revents & POLLNVAL) return fail_sys(EBADF);
    if (p.revents & POLLIN) {
      auto got = platform::read_some(fd, sink);
      if (got && *got > 0) continue;
      if (!got && !would_block(got.error())) return fail_sys(got.error().code());
      if (got) peer_ended = true;
    }
    if (p.revents & POLLHUP) peer_ended = true;
  }
}

Result<void> exchange(const std::string& host, std::uint16_t port, bool shutdown_network_socket,
                      Deadline deadline) {
  auto addresses = resolve(host, port);
  if (!addresses) return std::unexpected(addresses.error());
  auto address = choose_address(*addresses);
  if (!address) return std::unexpected(address.error());
  std::string port_text = std::to_string(port);
  netcat_event(platform::fmt("Resolved '{}:{}' to '{}:{}'.",
                             {host, port_text, address->ip_text(), port_text}));

  auto socket = connect_with_limit(*address, poll_timeout_ms(deadline), host + ":" + port_text);
  if (!socket) return std::unexpected(socket.error());
  if (auto r = set_socket_nonblocking(socket->get(), true); !r) return r;
  netcat_event(platform::fmt("Connected to '{}:{}' TCP stream.", {host, port_text}));

  StdioFlagsGuard restore_stdio;
  if (auto r = set_nonblocking(0); !r) return r;
  if (auto r = set_nonblocking(1); !r) return r;

  auto input = netcat_read_all(0, deadline);
  if (!input) return std::unexpected(input.error());
  netcat_event(platform::fmt("Read {} bytes of data from stdin.", {count_text(input->size())}));
  // Releases the input as it goes, so that it is gone before the reply arrives. With -N the
  // reply starts with what the peer sends while the input is still going out.
  ChunkedBytes early_reply;
  auto sent = netcat_write_all(socket->get(), deadline, *input,
                               shutdown_network_socket ? &early_reply : nullptr);
  if (!sent) return std::unexpected(sent.error());
  netcat_event(platform::fmt("Wrote {} bytes of data to TCP stream.", {count_text(*sent)}));
  if (!shutdown_network_socket) return drain(socket->get(), deadline);

  if (auto r = platform::shutdown_sending(socket->get()); !r) return fail_sys(r.error().code());
  netcat_event("Shut down write part of TCP stream.");
  auto reply = netcat_read_all(socket->get(), deadline, std::move(early_reply));
  if (!reply) return std::unexpected(reply.error());
  netcat_event(
      platform::fmt("Read {} bytes of data from TCP stream.", {count_text(reply->size())}));
  auto copied = netcat_write_all(1, deadline, *reply);
  if (!copied) return std::unexpected(copied.error());
  netcat_event(platform::fmt("Wrote {} bytes of data to stdout.", {count_text(*copied)}));
  return {};
}

}  // namespace

Result<void> run_netcat(const std::string& host, std::uint16_t port, bool shutdown_network_socket,
                        std::optional<std::uint32_t> timeout) {
  Deadline deadline;
  if (timeout) deadline = NetcatClock::now() + std::chrono::seconds(*timeout);
  return exchange(host, port, shutdown_network_socket, deadline);
}

}  // namespace orv_tools
