// HTTP(S) GET on libcurl, with the settings every fetch of the programs shares: only http and
// https (redirects too, at most 10), the proxy chosen from the environment by our own rule, the
// built-in trusted roots, no User-Agent header. A response status of 400 to 599 is a failure.
//
// Bodies are handed to a `Receiver` chunk by chunk, so callers decide what they keep. Several
// GETs run together on the calling thread with a `Batch`; `Client::get` runs one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace platform::http {

struct ClientOptions {
  // From the start of connecting to the end of the body; none: no limit.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Up to the completed connection (TLS included); none: curl's default.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Longest wait for the next body bytes once the response head is in; none: no limit.
  std::optional<std::chrono::milliseconds> stall_timeout;
  // PEM certificates trusted besides the built-in roots (throw-away test CAs).
  std::string extra_roots_pem;
};

// The head of the final response (after redirects), status below 400.
struct ResponseHead {
  long status = 0;
  // The announced body length; none when the response does not announce one.
  std::optional<std::uint64_t> content_length;
};

// Takes one response. Returning false from either call stops the transfer, which then fails
// with `HttpError::Kind::Stopped`; the receiver keeps its own reason.
class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual bool on_head(const ResponseHead& head) = 0;
  virtual bool on_chunk(std::string_view chunk) = 0;
};

class HttpError final : public VariantError {
 public:
  enum class Kind {
    Request,  // no response head: bad URL or scheme, connection, TLS, time-out, redirects
    Status,   // the final response has a status of 400 to 599
    Body,     // the body could not be read to its end (time-out included)
    Stalled,  // no body bytes within the stall limit
    Stopped,  // the receiver stopped the transfer
  };

  static HttpError request(std::string detail);
  static HttpError status(long code);
  static HttpError body(std::string detail);
  static HttpError stalled(std::chrono::milliseconds limit);
  static HttpError stopped();

  Kind kind() const { return kind_; }
  long status_code() const { return status_; }
  ErrorPtr ptr() const { return std::make_shared<const HttpError>(*this); }

 private:
  HttpError(Kind kind, std::string variant, std::string message, std::vector<DebugField> fields,
            long status = 0)
      : VariantError(std::move(variant), std::move(message), std::move(fields)),
        kind_(kind),
        status_(status) {}

  Kind kind_;
  long status_;
};

using Outcome = std::expected<void, HttpError>;

// Shared by every transfer of a run: the settings and the pool of open connections and
// resolved names. Use it from one thread.
class Client {
 public:
  // Initialises TLS and libcurl on first use.
  static Result<Client> build(ClientOptions options);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  const ClientOptions& options() const { return options_; }

  // One GET, run to its end.
  Outcome get(std::string_view url, Receiver& receiver) const;

 private:
  friend class Batch;
  struct Pool;
  Client(ClientOptions options, std::unique_ptr<Pool> pool);

  ClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

// GETs in flight together on the calling thread. A completion callback may start further
// GETs on the same batch (the next step of a pipeline); `run` returns when none is left.
class Batch {
 public:
  using Done = std::function<void(Outcome)>;

  explicit Batch(const Client& client);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // `receiver` must outlive the transfer; `done` runs on this thread from within `run`.
  void start(std::string_view url, Receiver& receiver, Done done);
  void run();

  struct Transfer;  // one GET in flight (internal)

 private:
  void finish(Transfer& t, int curl_code);
  // Sends a transfer that ended on a redirect to its next hop; false when it is over.
  bool follow_redirect(Transfer& t);

  const Client& client_;
  void* multi_;
  std::list<std::unique_ptr<Transfer>> transfers_;
};

// A receiver that keeps the whole body (tests, small documents).
class BodyCollector final : public Receiver {
 public:
  bool on_head(const ResponseHead& head) override {
    head_ = head;
    return true;
  }
  bool on_chunk(std::string_view chunk) override {
    body_.append(chunk);
    return true;
  }
  const ResponseHead& head() const { return head_; }
  const std::string& body() const { return body_; }

 private:
  ResponseHead head_;
  std::string body_;
};

}  // namespace platform::http
