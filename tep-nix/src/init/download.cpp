/*
 * Runs the two HTTP GETs of store initialisation through receivers handed to Client::get. FeedBody
 * keeps the package feed in memory under kMaxFeedBytes, and TarballFile writes the tarball to a
 * freshly created file while hashing it and reporting progress. Each receiver records its own
 * refusal in refused_ and returns false from on_head or on_chunk. After get returns, result()
 * turns that refusal, or else the client's outcome, into an InitError, with a stall becoming
 * DownloadStalled. The receiver must live through the get call, and result() is called once, after
 * it.
 */
#include "tep-nix/src/init/download.hpp"

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "platform/fs/fs.hpp"

namespace tep_nix {

namespace http = platform::http;

namespace {

using Kind = InitError::Kind;

// A stall is the same error for both downloads; any other failure of the transfer is the
// caller's own kind, with the client's error as its cause.
InitError transfer_error(http::HttpError e, auto make) {
  if (e.kind() == http::HttpError::Kind::Stalled) return InitError::download_stalled();
  return make(platform::share(std::move(e)));
}

class FeedBody final : public http::Receiver {
 public:
  explicit FeedBody(std::string url) : url_(std::move(url)) {}

  bool on_head(const http::ResponseHead& head) override {
    // A response with no announced length passes here and leaves the cap to on_chunk; a
    // Content-Length of 16777217 is refused before any body byte arrives.
    return !head.content_length || keep(check_feed_size(url_, *head.content_length));
  }

  bool on_chunk(std::string_view chunk) override {
    // The cap is tested on the total the chunk would make, before appending: 16777200 bytes held
    // plus a 100-byte chunk is 16777300, which is refused, and the chunk is not kept. A body that
    // reaches exactly 16777216 passes.
    if (!keep(check_feed_size(url_, static_cast<std::uint64_t>(body_.size()) + chunk.size())))
      return false;
    body_.append(chunk);
    return true;
  }

  std::expected<std::string, InitError> result(http::Outcome outcome) {
    // A recorded refusal wins over the transfer's outcome, so the size error reaches the caller
    // rather than whatever failure the stopped transfer reports.
    if (refused_) return std::unexpected(std::move(*refused_));
    if (!outcome)
      return std::unexpected(transfer_error(std::move(outcome.error()), [this](auto cause) {
        return InitError(Kind::PackageFeedFetch, {url_}, std::move(cause));
      }));
    return std::move(body_);
  }

 private:
  bool keep(std::expected<void, InitError> check) {
    if (check) return true;
    refused_ = std::move(check.error());
    return false;
  }

  std::string url_;
  std::string body_;
  std::optional<InitError> refused_;
};

class TarballFile final : public http::Receiver {
 public:
  TarballFile(const std::filesystem::path& file, TransferProgressSink* sink)
      : file_(file), sink_(sink) {}

  bool on_head(const http::ResponseHead& head) override {
    // A length of 2^32 bytes or more, like a missing one, leaves total_ empty, so the sink then
    // gets no total.
    if (head.content_length && *head.content_length < (std::uint64_t{1} << 32))
      total_ = head.content_length;
    // A new file, never whatever stands at the name: a link planted there must not turn this
    // write onto its target. A previous run's (partial) tarball goes first.
    if (auto gone = platform::remove_file(file_); !gone && gone.error().code() != ENOENT)
      return write_failed(gone.error());
    auto fd = platform::open_fd(file_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (!fd) return write_failed(fd.error());
    fd_ = std::move(*fd);
    return true;
  }

  bool on_chunk(std::string_view chunk) override {
    // Bytes are hashed and counted only once written, so the digest and the running total cover
    // exactly what is in the file.
    if (auto w = platform::write_all(fd_.get(), chunk); !w) return write_failed(w.error());
    hasher_.update(chunk);
    received_ += chunk.size();
    if (sink_) sink_->transfer(received_, total_);
    return true;
  }

  std::expected<Sha256Digest, InitError> result(http::Outcome outcome) {
    if (refused_) return std::unexpected(std::move(*refused_));
    if (!outcome)
      return std::unexpected(transfer_error(std::move(outcome.error()), [](auto cause) {
        return InitError(Kind::DownloadFailed, {}, std::move(cause));
      }));
    // Every chunk went out with write(2): nothing is buffered here, and closing is all that
    // is left.
    fd_ = platform::UniqueFd();
    return hasher_.finish();
  }

 private:
  bool write_failed(const platform::OsError& e) {
    refused_ = InitError(Kind::WriteFailed, {}, platform::share(e));
    return false;
  }

  std::filesystem::path file_;
  TransferProgressSink* sink_;
  platform::UniqueFd fd_;
  Sha256 hasher_;
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> total_;
  std::optional<InitError> refused_;
};

}  // namespace

// The cap itself passes: only sizes strictly above 16777216 are refused.
std::expected<void, InitError> check_feed_size(std::string_view url, std::uint64_t size) {
  if (size > kMaxFeedBytes)
    return std::unexpected(InitError::feed_too_large(std::string(url), size));
  return {};
}

std::expected<std::string, InitError> fetch_package_feed(const http::Client& client,
                                                         const std::string& url) {
  FeedBody body(url);
  auto outcome = client.get(url, body);
  return body.result(std::move(outcome));
}

std::expected<Sha256Digest, InitError> download_tarball(const http::Client& client,
                                                        const std::string& url,
                                                        const std::filesystem::path& file,
                                                        TransferProgressSink* sink) {
  TarballFile receiver(file, sink);
  auto outcome = client.get(url, receiver);
  return receiver.result(std::move(outcome));
}

}  // namespace tep_nix
