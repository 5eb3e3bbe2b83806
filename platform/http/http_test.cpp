/*
 * Checks the HTTP client against local test servers: bodies and heads, error statuses, redirect
 * limits, schemes and URL spellings, receivers that stop, the three time-outs, proxy choice, TLS
 * roots and batches. Each fixture test gets a fresh temporary directory, a cleared proxy
 * environment and a server that serves files from its www directory. Routes set on a server add
 * statuses, redirects, delays, and trickled or stalled bodies. Most fetches build their own Client
 * through client_with.
 */
#include "platform/http/http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "platform/fs/fd.hpp"
#include "platform/http/proxy.hpp"
#include "platform/http/testing/test_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace platform::http {
namespace {

using http_testing::ServerConfig;
using http_testing::TestServer;
using namespace std::chrono_literals;

// ProxyEnv clears these names before and after each test, in both letter cases, so that a proxy
// set in the calling shell never reaches the test servers.
constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Sets proxy variables for one test and clears every other one.
class ProxyEnv {
 public:
  // Clearing first makes any variable missing from vars absent rather than inherited from the
  // shell, and the overwrite flag of 1 replaces any existing value.
  explicit ProxyEnv(std::map<std::string, std::string> vars = {}) {
    for (const char* v : kProxyVariables) ::unsetenv(v);
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  // Clearing again on destruction keeps one test's proxy from reaching the next test; earlier
  // values are not restored.
  ~ProxyEnv() {
    for (const char* v : kProxyVariables) ::unsetenv(v);
  }
};

// Turns a build failure into an exception, so the test stops at once instead of going on without a
// Client.
Client client_with(ClientOptions options = {}) {
  auto c = Client::build(std::move(options));
  if (!c) throw std::runtime_error(c.error()->message());
  return std::move(*c);
}

// Keeps the outcome together with the collector that got the head and body, so a test can check
// what arrived before a failure.
struct Fetched {
  Outcome outcome;
  BodyCollector body;
};

// curl words a time-out three ways, depending on which of its checks sees it first:
// "Connection timeout after N ms", "Connection timed out after N milliseconds" and
// "... Timeout was reached" (also "Operation timed out after ..." once the head is in).
bool mentions_time_out(std::string message) {
  // Lowercases the message first, so "Timeout" and "timed out" match in any letter case.
  std::transform(message.begin(), message.end(), message.begin(), ::tolower);
  return message.find("timeout") != std::string::npos ||
         message.find("timed out") != std::string::npos;
}

Fetched fetch(const Client& client, const std::string& url) {
  Fetched f;
  f.outcome = client.get(url, f.body);
  return f;
}

// Member order matters here. The directory is created before the server that serves its www
// subdirectory, and it is destroyed after that server. ProxyEnv clears the proxy variables before
// any fetch runs.
class HttpClient : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  ProxyEnv env;
  TestServer server{ServerConfig{dir / "www"}};

  // The body is 10 bytes, which is the content_length the first test expects.
  void SetUp() override { test_support::write_file(dir / "www" / "doc", "hello body"); }
};

TEST_F(HttpClient, GetsTheBodyAndItsLengthWithoutUserAgent) {
  auto f = fetch(client_with(), server.url("/doc"));
  ASSERT_TRUE(f.outcome) << f.outcome.error().message();
  EXPECT_EQ(f.body.body(), "hello body");
  EXPECT_EQ(f.body.head().status, 200);
  EXPECT_EQ(f.body.head().content_length, 10u);
  // The server logs "ua=-" for a request that carries no User-Agent header.
  EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /doc ua=-"});
}

// A pooled connection outlives its transfer; a child started meanwhile must not inherit it.
TEST_F(HttpClient, PooledConnectionsAreCloseOnExec) {
  Client client = client_with();
  auto f = fetch(client, server.url("/doc"));
  ASSERT_TRUE(f.outcome) << f.outcome.error().message();
  // Lists this process's descriptors through /proc/self/fd, then checks each socket among them for
  // FD_CLOEXEC; any other kind of descriptor is skipped.
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    fds.push_back(std::stoi(entry.path().filename().string()));
  int sockets = 0;
  for (int fd : fds) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    ++sockets;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "socket descriptor " << fd;
  }
  // At least one socket must be found, or the loop above would pass without checking anything.
  EXPECT_GT(sockets, 0) << "the connection should stay in the pool";
}

TEST_F(HttpClient, ErrorStatusesFailBeforeTheBody) {
  // The 418 row shows that any status from 400 to 499 is a client error, and the 399 route shows
  // that failure starts at exactly 400.
  server.set_routes(R"({"/gone": {"status": 404}, "/busy": {"status": 503},
                        "/teapot": {"status": 418}, "/odd": {"status": 399, "body": "x"}})");
  struct Row {
    const char* path;
    const char* message;
  };
  for (Row row : {Row{"/gone", "HTTP status 404 (client error)"},
                  Row{"/busy", "HTTP status 503 (server error)"},
                  Row{"/teapot", "HTTP status 418 (client error)"}}) {
    auto f = fetch(client_with(), server.url(row.path));
    ASSERT_FALSE(f.outcome) << row.path;
    EXPECT_EQ(f.outcome.error().kind(), HttpError::Kind::Status);
    EXPECT_EQ(f.outcome.error().message(), row.message);
    EXPECT_EQ(f.body.body(), "") << "an error page is not a body";
  }
  // Below 400 is no failure, even without a redirect to follow.
  auto odd = fetch(client_with(), server.url("/odd"));
  ASSERT_TRUE(odd.outcome) << odd.outcome.error().message();
  EXPECT_EQ(odd.body.body(), "x");
}

TEST_F(HttpClient, FollowsRedirectChainsUpToTen) {
  std::string routes = "{";
  // Builds /r0 through /r10, each redirecting to the next one with codes alternating 307 and 301;
  // /r11 ends the chain with a body.
  for (int i = 0; i < 11; ++i)
    routes += "\"/r" + std::to_string(i) + "\": {\"redirect\": \"/r" + std::to_string(i + 1) +
              "\", \"code\": " + (i % 2 ? "301" : "307") + "},";
  routes +=
      R"("/r11": {"body": "end of chain"}, "/to-file": {"redirect": "file:///etc/hostname"}})";
  server.set_routes(routes);

  // Ten redirects are followed: /r1 .. /r11.
  auto ok = fetch(client_with(), server.url("/r1"));
  ASSERT_TRUE(ok.outcome) << ok.outcome.error().message();
  EXPECT_EQ(ok.body.body(), "end of chain");
  EXPECT_EQ(ok.body.head().content_length, 12u) << "the head is the final response's";
  // Eleven requests reach the server: /r1 and the ten redirect targets /r2 to /r11.
  EXPECT_EQ(server.targets().size(), 11u);

  // Starting one hop earlier needs eleven redirects, one past the limit, so the fetch fails as a
  // Request error without a final body.
  auto eleven = fetch(client_with(), server.url("/r0"));
  ASSERT_FALSE(eleven.outcome);
  EXPECT_EQ(eleven.outcome.error().kind(), HttpError::Kind::Request);
  EXPECT_NE(eleven.outcome.error().message().find("Maximum (10) redirects"), std::string::npos)
      << eleven.outcome.error().message();

  // A redirect to a file URL is refused just like a direct file URL, and nothing reaches the
  // receiver.
  auto to_file = fetch(client_with(), server.url("/to-file"));
  ASSERT_FALSE(to_file.outcome);
  EXPECT_EQ(to_file.outcome.error().kind(), HttpError::Kind::Request);
  EXPECT_EQ(to_file.body.body(), "");
}

TEST_F(HttpClient, RefusesEverythingButHttpAndHttps) {
  // Covers a file scheme in both cases, ftp, a URL with no scheme, the empty string, and an http
  // URL with no host.
  for (const char* url : {"file:///etc/hostname", "FILE:///etc/hostname", "ftp://127.0.0.1/x",
                          "127.0.0.1/doc", "", "http://"}) {
    auto f = fetch(client_with(), url);
    ASSERT_FALSE(f.outcome) << url;
    EXPECT_EQ(f.outcome.error().kind(), HttpError::Kind::Request) << url;
  }
  // No refused URL gets as far as the server.
  EXPECT_TRUE(server.requests().empty());
  // The scheme's letter case does not matter.
  EXPECT_TRUE(
      fetch(client_with(), "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/doc").outcome);
}

// curl is handed the URL Standard's serialization: the spellings that the Standard reads as
// the same URL fetch the same document.
TEST_F(HttpClient, FetchesWhatTheUrlStandardReads) {
  const std::string port = std::to_string(server.port());
  // These are spellings that the Standard reads as the same host and path. They include a single
  // slash, backslashes, the short host 127.1, percent-encoded dot segments and host digits, and a
  // hex first octet. The last one has surrounding whitespace, a space and a quote in the query,
  // and a fragment.
  for (const std::string& url :
       {"http:/127.0.0.1:" + port + "/doc", "http:\\\\127.0.0.1:" + port + "\\doc",
        "http://127.1:" + port + "/a/%2e%2E/doc", "http://%31%32%37.1:" + port + "/./doc",
        " http://0x7f.0.0.1:" + port + "/doc?a b'c#frag\n"}) {
    auto f = fetch(client_with(), url);
    ASSERT_TRUE(f.outcome) << url << ": " << f.outcome.error().message();
    EXPECT_EQ(f.body.body(), "hello body") << url;
  }
  // The last target shows the space and the quote percent-encoded as %20 and %27, and the fragment
  // left out of the request.
  EXPECT_EQ(server.targets(),
            (std::vector<std::string>{"/doc", "/doc", "/doc", "/doc", "/doc?a%20b%27c"}));
}

TEST_F(HttpClient, ReportsAnnouncedAndUnannouncedLengths) {
  // With no_length the server sends the body without announcing its length, so content_length
  // stays empty even though the body arrives.
  server.set_routes(R"({"/stream": {"body": "streamed", "no_length": true}})");
  auto f = fetch(client_with(), server.url("/stream"));
  ASSERT_TRUE(f.outcome) << f.outcome.error().message();
  EXPECT_EQ(f.body.head().content_length, std::nullopt);
  EXPECT_EQ(f.body.body(), "streamed");
}

// A receiver that refuses the body at a chosen point.
class Refuser final : public Receiver {
 public:
  bool refuse_head = false;
  std::string body;
  bool on_head(const ResponseHead&) override { return !refuse_head; }
  // Keeps the first chunk and then refuses it, so the body is empty after a refused head and holds
  // exactly one chunk otherwise.
  bool on_chunk(std::string_view chunk) override {
    body.append(chunk);
    return false;
  }
};

TEST_F(HttpClient, AReceiverStopsTheTransfer) {
  for (bool at_head : {true, false}) {
    Refuser r;
    r.refuse_head = at_head;
    auto outcome = client_with().get(server.url("/doc"), r);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), HttpError::Kind::Stopped);
    // The body is empty exactly when the head was refused.
    EXPECT_EQ(r.body.empty(), at_head);
  }
}

TEST_F(HttpClient, TotalTimeOutCoversTheWholeBody) {
  // 60 chunks, half a second apart: the head comes at once, the body takes thirty seconds, and
  // a slower machine only makes it longer. The limit leaves a loaded machine ten seconds to
  // send the head and the first chunk.
  server.set_routes(
      R"({"/slow": {"body": "abcdefghijklmnopqrst", "pad_to": 60, "trickle": [1, 0.5]}})");
  ClientOptions options;
  // Ten seconds is a third of the body's thirty, so the limit falls mid-body and gives a Body
  // error rather than a Request error.
  options.total_timeout = 10000ms;
  auto f = fetch(client_with(options), server.url("/slow"));
  ASSERT_FALSE(f.outcome);
  EXPECT_EQ(f.outcome.error().kind(), HttpError::Kind::Body) << f.outcome.error().message();
  EXPECT_TRUE(mentions_time_out(f.outcome.error().message())) << f.outcome.error().message();
  // Some bytes arrived but fewer than all 60, which shows the limit ended the transfer partway
  // through the body.
  EXPECT_FALSE(f.body.body().empty());
  EXPECT_LT(f.body.body().size(), 60u);
}

TEST_F(HttpClient, StallLimitEndsABodyThatStopsComing) {
  // The stall is far longer than its limit. The gaps of the trickle are a fiftieth of their
  // limit, so a loaded machine may stretch them many times over, and its whole duration, six
  // seconds, is above that limit.
  server.set_routes(R"({"/stall": {"body": "0123456789", "stall_after": 4, "stall_for": 60},
                        "/trickle": {"body": "0123456789", "pad_to": 60, "trickle": [1, 0.1]}})");
  ClientOptions options;
  options.stall_timeout = 2500ms;
  // The server sends four bytes and then pauses for 60 s, far past the 2.5 s limit, so the
  // receiver holds exactly "0123".
  auto stalled = fetch(client_with(options), server.url("/stall"));
  ASSERT_FALSE(stalled.outcome);
  EXPECT_EQ(stalled.outcome.error().kind(), HttpError::Kind::Stalled);
  EXPECT_EQ(stalled.outcome.error().message(), "no data received for 2500ms");
  EXPECT_EQ(stalled.body.body(), "0123");
  // A whole number of seconds is worded in seconds.
  EXPECT_EQ(HttpError::stalled(60s).message(), "no data received for 60s");

  // Data that keeps coming, however slowly, is no stall.
  options.stall_timeout = 5000ms;
  // Each gap of the trickle (0.1 s) stays under the 5 s limit even though the whole transfer takes
  // longer, so the limit times gaps and not the transfer.
  auto slow = fetch(client_with(options), server.url("/trickle"));
  ASSERT_TRUE(slow.outcome) << slow.outcome.error().message();
  // The 10-byte body, padded with spaces to 60, arrives complete.
  EXPECT_EQ(slow.body.body(), "0123456789" + std::string(50, ' '));
}

// A listener whose accept queue is full and never drained: connecting to it hangs.
class FullListener {
 public:
  FullListener() {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // addr's port is 0, so bind picks a free port, and getsockname reads that port back into addr.
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_.get(), 0) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot set up the listener");
    port_ = ntohs(addr.sin_port);
    // The two filler connects fill the accept queue. They are non-blocking so the constructor
    // never waits, and their results are not checked.
    for (auto& filler : fillers_) {
      filler = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      ::connect(filler.get(), reinterpret_cast<sockaddr*>(&addr), len);
    }
  }
  int port() const { return port_; }

 private:
  UniqueFd listener_;
  // The fillers stay open for the object's lifetime, so the queue stays full while the test runs.
  UniqueFd fillers_[2];
  int port_ = 0;
};

TEST(HttpConnect, RefusedConnectionAndConnectTimeOut) {
  ProxyEnv env;
  // The test relies on nothing listening on loopback port 1, so the connect is refused at once.
  auto refused = fetch(client_with(), "http://127.0.0.1:1/x");
  ASSERT_FALSE(refused.outcome);
  EXPECT_EQ(refused.outcome.error().kind(), HttpError::Kind::Request);

  FullListener full;
  ClientOptions options;
  options.connect_timeout = 300ms;
  options.stall_timeout = 100ms;  // covers the body only, not the connection
  auto f = fetch(client_with(options), "http://127.0.0.1:" + std::to_string(full.port()) + "/x");
  ASSERT_FALSE(f.outcome);
  EXPECT_EQ(f.outcome.error().kind(), HttpError::Kind::Request);
  // The stall limit is shorter than the connect limit, yet the failure is a connect time-out of
  // kind Request, not Stalled.
  EXPECT_TRUE(mentions_time_out(f.outcome.error().message())) << f.outcome.error().message();
}

TEST(ProxyChoice, FollowsTheVariablesOfTheScheme) {
  struct Row {
    const char* url;
    std::map<std::string, std::string> env;
    const char* proxy;
    std::optional<std::string> no_proxy;
  };
  // The rows trace the rule. The lowercase variable of the scheme beats the uppercase one, and an
  // empty value counts as unset. A URL falls back to all_proxy (lowercase first) when its scheme
  // has no variable set, and http never uses the https variables. The scheme's letter case is
  // ignored. no_proxy is read lowercase first and is reported even when no proxy is chosen.
  const Row rows[] = {
      {"http://h/x", {}, "", std::nullopt},
      {"http://h/x", {{"http_proxy", "p1"}, {"HTTP_PROXY", "p2"}}, "p1", std::nullopt},
      {"http://h/x", {{"HTTP_PROXY", "p2"}}, "p2", std::nullopt},
      {"http://h/x", {{"http_proxy", ""}, {"HTTP_PROXY", "p2"}}, "p2", std::nullopt},
      {"http://h/x", {{"https_proxy", "s"}, {"all_proxy", "a"}}, "a", std::nullopt},
      {"HTTPS://h/x", {{"https_proxy", "s"}, {"http_proxy", "p"}}, "s", std::nullopt},
      {"https://h/x", {{"HTTPS_PROXY", "S"}}, "S", std::nullopt},
      {"https://h/x", {{"ALL_PROXY", "A"}}, "A", std::nullopt},
      {"https://h/x", {{"all_proxy", "a"}, {"ALL_PROXY", "A"}}, "a", std::nullopt},
      {"http://h/x", {{"http_proxy", "p"}, {"NO_PROXY", "h"}}, "p", "h"},
      {"http://h/x", {{"no_proxy", "a"}, {"NO_PROXY", "b"}}, "", "a"},
  };
  for (const Row& row : rows) {
    // The lookup reads the row's map instead of the process environment, so these cases need no
    // setenv.
    auto lookup = [&](const char* name) -> const char* {
      auto it = row.env.find(name);
      return it == row.env.end() ? nullptr : it->second.c_str();
    };
    ProxyChoice c = choose_proxy(row.url, lookup);
    EXPECT_EQ(c.proxy, row.proxy) << row.url;
    EXPECT_EQ(c.no_proxy, row.no_proxy) << row.url;
  }
}

class HttpProxy : public HttpClient {
 protected:
  // A second test server used as the proxy; its request log shows which fetches went through it.
  TestServer proxy{ServerConfig{dir / "proxy-root", false, true}};
  std::string proxy_url() const { return proxy.url(); }
};

TEST_F(HttpProxy, GoesThroughTheProxyOfEitherCaseUnlessNoProxySaysSo) {
  struct Row {
    std::map<std::string, std::string> env;
    bool through_proxy;
  };
  const std::string p = proxy.url();
  // https_proxy is ignored for an http URL. no_proxy matches the target host as one entry of a
  // comma-separated list, and a list that misses the host leaves the proxy in use.
  const Row rows[] = {
      {{{"http_proxy", p}}, true},
      {{{"HTTP_PROXY", p}}, true},
      {{{"ALL_PROXY", p}}, true},
      {{{"https_proxy", p}}, false},
      {{{"http_proxy", p}, {"NO_PROXY", "127.0.0.1"}}, false},
      {{{"HTTP_PROXY", p}, {"no_proxy", "example.com,127.0.0.1"}}, false},
      {{{"HTTP_PROXY", p}, {"no_proxy", "example.com"}}, true},
  };
  for (const Row& row : rows) {
    proxy.clear_log();
    server.clear_log();
    ProxyEnv set(row.env);
    auto f = fetch(client_with(), server.url("/doc"));
    ASSERT_TRUE(f.outcome) << f.outcome.error().message();
    EXPECT_EQ(f.body.body(), "hello body");
    std::vector<std::string> via_proxy;
    // Through the proxy the logged request carries the document's absolute URL rather than just
    // its path.
    if (row.through_proxy) via_proxy.push_back("GET " + server.url("/doc") + " ua=-");
    EXPECT_EQ(proxy.requests(), via_proxy) << row.env.begin()->first;
    // Either way, the document server sees exactly one request.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// The proxy belongs to each hop: an https answer that redirects to http reaches the http
// document through HTTP_PROXY, although the first hop went direct.
TEST_F(HttpProxy, ChoosesTheProxyOfEachRedirectHop) {
  TestServer tls(ServerConfig{dir / "tls-root", true});
  tls.set_routes(R"({"/hop": {"redirect": ")" + server.url("/doc") + R"(", "code": 302}})");
  ProxyEnv set({{"HTTP_PROXY", proxy.url()}});
  ClientOptions with_ca;
  // The test CA lets the client trust the TLS server's certificate for the first hop.
  with_ca.extra_roots_pem = tls.ca_pem();
  auto f = fetch(client_with(with_ca), tls.url("/hop"));
  ASSERT_TRUE(f.outcome) << f.outcome.error().message();
  EXPECT_EQ(f.body.body(), "hello body");
  EXPECT_EQ(tls.targets(), std::vector<std::string>{"/hop"});
  // The TLS server saw only /hop. The proxy log holds just the second hop, with the plain server's
  // absolute URL.
  EXPECT_EQ(proxy.requests(), std::vector<std::string>{"GET " + server.url("/doc") + " ua=-"});
}

TEST(HttpTls, TrustsATestCaOnlyWhenAdded) {
  test_support::TempDir dir;
  ProxyEnv env;
  TestServer server(ServerConfig{dir / "www", true});
  test_support::write_file(dir / "www" / "doc", "secret");
  ClientOptions with_ca;
  with_ca.extra_roots_pem = server.ca_pem();
  auto trusted = fetch(client_with(with_ca), server.url("/doc"));
  ASSERT_TRUE(trusted.outcome) << trusted.outcome.error().message();
  EXPECT_EQ(trusted.body.body(), "secret");

  // Without the extra root, the built-in roots do not cover the test CA. The handshake fails as a
  // Request error that mentions the certificate, and no body arrives.
  auto refused = fetch(client_with(), server.url("/doc"));
  ASSERT_FALSE(refused.outcome);
  EXPECT_EQ(refused.outcome.error().kind(), HttpError::Kind::Request);
  EXPECT_NE(refused.outcome.error().message().find("certificate"), std::string::npos)
      << refused.outcome.error().message();
  EXPECT_EQ(refused.body.body(), "");
}

TEST_F(HttpClient, BatchRunsTransfersTogetherAndPipelinesFromCallbacks) {
  test_support::write_file(dir / "www" / "next", "second step");
  // Both routes answer after 0.2 s, so when started together they overlap at the server.
  server.set_routes(R"({"/a": {"body": "A", "delay": 0.2}, "/b": {"body": "B", "delay": 0.2}})");
  Client client = client_with();
  Batch batch(client);
  BodyCollector a, b, next;
  std::vector<std::string> order;
  // The completion of /a starts /next on the same batch, so run keeps going until that added
  // transfer also ends.
  batch.start(server.url("/a"), a, [&](Outcome o) {
    ASSERT_TRUE(o);
    order.push_back("a");
    batch.start(server.url("/next"), next, [&](Outcome o2) {
      ASSERT_TRUE(o2);
      order.push_back("next");
    });
  });
  batch.start(server.url("/b"), b, [&](Outcome o) {
    ASSERT_TRUE(o);
    order.push_back("b");
  });
  BodyCollector bad;
  // An ftp URL cannot start, so its callback runs before either delayed answer arrives.
  batch.start("ftp://x/", bad, [&](Outcome o) {
    EXPECT_FALSE(o);
    order.push_back("bad");
  });
  batch.run();
  EXPECT_EQ(a.body(), "A");
  EXPECT_EQ(b.body(), "B");
  EXPECT_EQ(next.body(), "second step");
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order.front(), "bad") << "a transfer that cannot start ends first";
  EXPECT_GE(server.peak_in_flight(), 2) << "/a and /b were not answered at the same time";
  auto pos = [&](const char* name) { return std::find(order.begin(), order.end(), name); };
  // Only a's place before next is fixed; b may finish before or after either of them.
  EXPECT_LT(pos("a"), pos("next"));
  EXPECT_NE(pos("b"), order.end());
}

}  // namespace
}  // namespace platform::http
