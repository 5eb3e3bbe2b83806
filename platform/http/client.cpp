#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/core/text.hpp"
#include "platform/http/http.hpp"
#include "platform/http/proxy.hpp"
#include "platform/tls/tls.hpp"
#include "platform/url/url.hpp"

namespace platform::http {

using Clock = std::chrono::steady_clock;

// Open connections, resolved names and TLS sessions, kept for every later transfer of the
// client, whichever batch runs it.
struct Client::Pool {
  CURLSH* share = nullptr;
  ~Pool() {
    if (share) curl_share_cleanup(share);
  }
};

Client::Client(ClientOptions options, std::unique_ptr<Pool> pool)
    : options_(std::move(options)), pool_(std::move(pool)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::build(ClientOptions options) {
  if (auto r = tls::init_once(); !r) return std::unexpected(r.error());
  auto pool = std::make_unique<Pool>();
  pool->share = curl_share_init();
  if (!pool->share) return fail<MessageError>("cannot create the HTTP connection pool");
  for (curl_lock_data d :
       {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION}) {
    if (CURLSHcode rc = curl_share_setopt(pool->share, CURLSHOPT_SHARE, d); rc != CURLSHE_OK)
      return fail<MessageError>(
          strprintf("cannot set up the HTTP connection pool: %s", curl_share_strerror(rc)));
  }
  return Client(std::move(options), std::move(pool));
}

Outcome Client::get(std::string_view url, Receiver& receiver) const {
  Outcome out;
  Batch batch(*this);
  batch.start(url, receiver, [&out](Outcome o) { out = std::move(o); });
  batch.run();
  return out;
}

struct Batch::Transfer {
  CURL* easy = nullptr;
  bool in_multi = false;
  Receiver* receiver = nullptr;
  Done done;
  std::optional<HttpError> early;
  std::optional<std::chrono::milliseconds> stall;
  char errbuf[CURL_ERROR_SIZE] = {};

  // The header block being read (each response of a redirect chain has its own).
  std::optional<std::uint64_t> block_length;
  bool block_chunked = false;
  bool block_location = false;
  bool block_redirect = false;  // a 3xx answer with a Location: its body is not the body

  // Redirects are followed here rather than by curl, so that each hop gets its own proxy.
  int redirects = 0;
  Clock::time_point started;

  bool head_done = false;
  long status = 0;
  bool status_failed = false;
  bool stopped = false;
  bool stalled = false;
  Clock::time_point last_data;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
  }

  // Ends one header block; false aborts the transfer.
  bool end_of_block() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    block_redirect = code >= 300 && code < 400 && block_location;
    if (code < 200 || block_redirect) return true;
    return deliver_head(code);
  }

  bool deliver_head(long code) {
    head_done = true;
    status = code;
    last_data = Clock::now();
    if (code >= 400 && code <= 599) {
      status_failed = true;
      return false;
    }
    ResponseHead head{code, block_chunked ? std::nullopt : block_length};
    if (!receiver->on_head(head)) {
      stopped = true;
      return false;
    }
    return true;
  }

  void header_line(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      block_length.reset();
      block_chunked = false;
      block_location = false;
      block_redirect = false;
      return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view value = trim_ws(line.substr(colon + 1));
    if (name == "content-length") {
      block_length = parse_decimal_u64(value);
    } else if (name == "transfer-encoding") {
      std::string v(value);
      std::transform(v.begin(), v.end(), v.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      block_chunked = v.find("chunked") != std::string::npos;
    } else if (name == "location") {
      block_location = true;
    }
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    std::size_t len = size * n;
    std::string_view line(data, len);
    if (line == "\r\n" || line == "\n") return t.end_of_block() ? len : 0;
    t.header_line(line);
    return len;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    std::size_t len = size * n;
    if (t.block_redirect) return len;
    if (!t.head_done) {
      long code = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
      if (!t.deliver_head(code)) return 0;
    }
    t.last_data = Clock::now();
    if (!t.receiver->on_chunk(std::string_view(data, len))) {
      t.stopped = true;
      return 0;
    }
    return len;
  }

  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(self);
    // The stall limit covers the body only: the wait for the head is the connect time-out's
    // and the total time-out's business.
    if (!t.head_done || !t.stall) return 0;
    if (Clock::now() - t.last_data < *t.stall) return 0;
    t.stalled = true;
    return 1;
  }

  std::string detail(int code) const {
    if (errbuf[0]) return errbuf;
    return curl_easy_strerror(static_cast<CURLcode>(code));
  }

  Outcome outcome(int code) const {
    if (early) return std::unexpected(*early);
    if (stopped) return std::unexpected(HttpError::stopped());
    if (status_failed) return std::unexpected(HttpError::status(status));
    if (stalled) return std::unexpected(HttpError::stalled(*stall));
    if (code != CURLE_OK)
      return std::unexpected(head_done ? HttpError::body(detail(code))
                                       : HttpError::request(detail(code)));
    return {};
  }
};

namespace {

// Returns false when an option is refused; the transfer then fails before it starts.
template <class V>
bool set(CURL* easy, CURLoption option, V value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

std::optional<HttpError> configure(CURL* e, Batch::Transfer& t, std::string_view url,
                                   const ClientOptions& options, CURLSH* share);

constexpr int kMaxRedirects = 10;

// The proxy of `url`, chosen from the environment for this hop alone.
bool set_proxy(CURL* e, std::string_view url) {
  ProxyChoice proxy = choose_proxy(url);
  return set(e, CURLOPT_PROXY, proxy.proxy.c_str()) &&
         set(e, CURLOPT_NOPROXY, proxy.no_proxy ? proxy.no_proxy->c_str() : nullptr);
}

// libcurl's own sockets are inheritable, and pooled connections outlive the transfer: a child
// started while the client lives must not inherit them.
curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

Batch::Batch(const Client& client) : client_(client), multi_(curl_multi_init()) {}

Batch::~Batch() {
  for (auto& t : transfers_)
    if (t->in_multi) curl_multi_remove_handle(static_cast<CURLM*>(multi_), t->easy);
  transfers_.clear();
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void Batch::start(std::string_view url, Receiver& receiver, Done done) {
  auto owned = std::make_unique<Transfer>();
  Transfer& t = *owned;
  t.receiver = &receiver;
  t.done = std::move(done);
  t.stall = client_.options().stall_timeout;
  t.started = Clock::now();
  transfers_.push_back(std::move(owned));

  if (!multi_) {
    t.early = HttpError::request("cannot create a transfer set");
    return;
  }
  // curl is handed the URL Standard's serialization, so what the callers checked is what is
  // fetched ("http:/h/x" is "http://h/x", "http://%31%32%37.1/" is "http://127.0.0.1/").
  auto parsed = url::parse_absolute(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
    t.early = HttpError::request("the URL is not an absolute http or https URL");
    return;
  }
  t.easy = curl_easy_init();
  if (!t.easy) {
    t.early = HttpError::request("cannot create a transfer");
    return;
  }
  if (auto err = configure(t.easy, t, parsed->href(), client_.options(), client_.pool_->share)) {
    t.early = std::move(*err);
    return;
  }
  if (curl_multi_add_handle(static_cast<CURLM*>(multi_), t.easy) != CURLM_OK) {
    t.early = HttpError::request("cannot start the transfer");
    return;
  }
  t.in_multi = true;
}

void Batch::finish(Transfer& t, int curl_code) {
  if (t.in_multi) {
    curl_multi_remove_handle(static_cast<CURLM*>(multi_), t.easy);
    t.in_multi = false;
  }
  Outcome result = t.outcome(curl_code);
  Done done = std::move(t.done);
  // Drop the transfer before the callback: it may start the next GET of its pipeline.
  transfers_.remove_if([&t](const std::unique_ptr<Transfer>& p) { return p.get() == &t; });
  done(std::move(result));
}

bool Batch::follow_redirect(Transfer& t) {
  if (t.head_done || !t.block_redirect) return false;
  char* next = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &next);
  auto* multi = static_cast<CURLM*>(multi_);
  curl_multi_remove_handle(multi, t.easy);
  t.in_multi = false;
  if (++t.redirects > kMaxRedirects) {
    t.early = HttpError::request(strprintf("Maximum (%d) redirects followed", kMaxRedirects));
    return true;
  }
  if (!next || !http_scheme(next)) {
    t.early = HttpError::request("the redirect does not lead to an http or https URL");
    return true;
  }
  std::string url(next);
  bool ok = set_proxy(t.easy, url);
  if (ok && client_.options().total_timeout) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *client_.options().total_timeout - (Clock::now() - t.started));
    ok = set(t.easy, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count())));
  }
  if (!ok || curl_easy_setopt(t.easy, CURLOPT_URL, url.c_str()) != CURLE_OK) {
    t.early = HttpError::request("cannot configure the transfer");
    return true;
  }
  t.block_length.reset();
  t.block_chunked = t.block_location = t.block_redirect = false;
  t.errbuf[0] = '\0';
  if (curl_multi_add_handle(multi, t.easy) != CURLM_OK) {
    t.early = HttpError::request("cannot start the transfer");
    return true;
  }
  t.in_multi = true;
  return true;
}

void Batch::run() {
  auto* multi = static_cast<CURLM*>(multi_);
  while (!transfers_.empty()) {
    std::vector<Transfer*> early;
    for (auto& t : transfers_)
      if (t->early) early.push_back(t.get());
    for (Transfer* t : early) finish(*t, CURLE_OK);
    if (transfers_.empty()) break;
    if (std::none_of(transfers_.begin(), transfers_.end(),
                     [](const auto& t) { return t->in_multi; }))
      continue;

    int running = 0;
    if (CURLMcode rc = curl_multi_perform(multi, &running); rc != CURLM_OK) {
      // The whole set is broken: end every transfer in it rather than wait forever.
      for (auto& t : transfers_)
        if (t->in_multi && !t->early) t->early = HttpError::request(curl_multi_strerror(rc));
      continue;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      // `msg` is invalid once its handle leaves the multi handle.
      int code = msg->data.result;
      if (t && !(code == CURLE_OK && follow_redirect(*t))) finish(*t, code);
    }
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

namespace {

std::optional<HttpError> configure(CURL* e, Batch::Transfer& t, std::string_view url,
                                   const ClientOptions& options, CURLSH* share) {
  std::string url_text(url);
  bool ok =
      set(e, CURLOPT_PRIVATE, static_cast<void*>(&t)) && set(e, CURLOPT_ERRORBUFFER, t.errbuf) &&
      set(e, CURLOPT_NOSIGNAL, 1L) && set(e, CURLOPT_PROTOCOLS_STR, "http,https") &&
      set(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") &&
      set(e, CURLOPT_OPENSOCKETFUNCTION, &open_cloexec_socket) && set(e, CURLOPT_SHARE, share) &&
      set_proxy(e, url) && set(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
      set(e, CURLOPT_HEADERFUNCTION, &Batch::Transfer::on_header) &&
      set(e, CURLOPT_HEADERDATA, static_cast<void*>(&t)) &&
      set(e, CURLOPT_WRITEFUNCTION, &Batch::Transfer::on_write) &&
      set(e, CURLOPT_WRITEDATA, static_cast<void*>(&t));
  if (ok && options.total_timeout)
    ok = set(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()));
  if (ok && options.connect_timeout)
    ok = set(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
  if (ok && options.stall_timeout)
    ok = set(e, CURLOPT_XFERINFOFUNCTION, &Batch::Transfer::on_progress) &&
         set(e, CURLOPT_XFERINFODATA, static_cast<void*>(&t)) && set(e, CURLOPT_NOPROGRESS, 0L);
  if (!ok) return HttpError::request("cannot configure the transfer");
  if (auto r = tls::use_trusted_roots(e, options.extra_roots_pem); !r)
    return HttpError::request(r.error()->message());
  // Set last: curl reports a malformed URL here, with its reason in the error buffer.
  if (CURLcode rc = curl_easy_setopt(e, CURLOPT_URL, url_text.c_str()); rc != CURLE_OK)
    return HttpError::request(t.errbuf[0] ? t.errbuf : curl_easy_strerror(rc));
  return std::nullopt;
}

}  // namespace

}  // namespace platform::http
