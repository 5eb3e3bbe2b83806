#include "tep-nix/src/index/fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/logger.hpp"

namespace tep_nix {

namespace http = platform::http;

namespace {

constexpr std::string_view kLogTarget = "tep_nix::index";

std::string with_template(std::string_view base, const char* document) {
  return platform::strprintf("%s/%s.v%u.json", trim_base_url(base).c_str(), document,
                             kDocumentFormatVersion);
}

// Keeps a body up to the cap; refuses it from its announced length or at the first chunk
// that would take it past the cap.
class CappedBody final : public http::Receiver {
 public:
  CappedBody(std::string url, std::uint64_t limit) : url_(std::move(url)), limit_(limit) {}

  bool on_head(const http::ResponseHead& head) override {
    if (head.content_length) {
      if (auto r = check_index_size(url_, *head.content_length, limit_); !r) {
        refused_ = r.error();
        return false;
      }
      body_.reserve(static_cast<std::size_t>(*head.content_length));
    }
    return true;
  }

  bool on_chunk(std::string_view chunk) override {
    std::uint64_t held = static_cast<std::uint64_t>(body_.size()) + chunk.size();
    if (auto r = check_index_size(url_, held, limit_); !r) {
      refused_ = r.error();
      return false;
    }
    body_.append(chunk);
    return true;
  }

  FetchResult<FetchedBytes> result(http::Outcome outcome) {
    if (refused_) return std::unexpected(std::move(*refused_));
    if (!outcome)
      return std::unexpected(
          IndexFetchError(IndexFetchError::Kind::Fetch, {url_}, platform::share(outcome.error())));
    return FetchedBytes{std::move(body_), std::move(url_)};
  }

 private:
  std::string url_;
  std::uint64_t limit_;
  std::string body_;
  std::optional<IndexFetchError> refused_;
};

IndexFetchError file_error(const std::string& path, const platform::OsError& e) {
  if (e.code() == ENOENT) return IndexFetchError(IndexFetchError::Kind::FileNotFound, {path});
  return IndexFetchError(IndexFetchError::Kind::FileRead, {path}, platform::share(e));
}

// The file is read through the cap as well: it may have grown since it was examined.
FetchResult<FetchedBytes> read_local_file(std::string_view location, std::uint64_t limit) {
  std::string raw(location.substr(kFileUrlPrefix.size()));
  std::string path = platform::lossy_utf8(raw);
  auto st = platform::stat_path(raw);
  if (!st) return std::unexpected(file_error(path, st.error()));
  if (!S_ISREG(st->st_mode))
    return std::unexpected(IndexFetchError(
        IndexFetchError::Kind::FileRead, {path},
        platform::share(platform::MessageError("index reference is not a regular file"))));
  if (auto r = check_index_size(path, static_cast<std::uint64_t>(st->st_size), limit); !r)
    return std::unexpected(r.error());

  auto fd = platform::open_fd(raw, O_RDONLY);
  if (!fd) return std::unexpected(file_error(path, fd.error()));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st->st_size));
  char buf[65536];
  for (;;) {
    auto n = platform::read_some(fd->get(), buf);
    if (!n) return std::unexpected(file_error(path, n.error()));
    if (*n == 0) break;
    if (auto r = check_index_size(path, bytes.size() + std::uint64_t{*n}, limit); !r)
      return std::unexpected(r.error());
    bytes.append(buf, *n);
  }
  return FetchedBytes{std::move(bytes), std::move(path)};
}

bool is_local(std::string_view location) { return location.starts_with(kFileUrlPrefix); }

std::string commit_of(const PackageIndex& index) {
  return index.provenance ? index.provenance->commit : std::string("none");
}

// Runs one batch operation to its end and returns what it delivered.
template <class T, class Start>
FetchResult<T> run_one(const http::Client& client, Start start) {
  std::optional<FetchResult<T>> out;
  http::Batch batch(client);
  start(batch, [&out](FetchResult<T> r) { out = std::move(r); });
  batch.run();
  return std::move(*out);
}

// The feed road of a server: the feed, its entry for the firmware, then the index it names.
class FeedPipeline : public std::enable_shared_from_this<FeedPipeline> {
 public:
  // `index_url` receives the URL of the index that the feed names.
  FeedPipeline(http::Batch& batch, ServerEntry server, std::string firmware,
               std::shared_ptr<std::string> index_url, FetchDone<PackageIndex> done)
      : batch_(batch),
        server_(std::move(server)),
        firmware_(std::move(firmware)),
        index_url_(std::move(index_url)),
        done_(std::move(done)) {}

  void start() {
    auto self = shared_from_this();
    fetch_source_bytes(batch_, server_.source.url, kMaxIndexBytes,
                       [self](FetchResult<FetchedBytes> r) { self->on_feed(std::move(r)); });
  }

 private:
  void fail_fetch(IndexFetchError e) {
    done_(std::unexpected(IndexFetchError(IndexFetchError::Kind::FeedFetch, {server_.id, firmware_},
                                          platform::share(std::move(e)))));
  }
  void fail_resolution(const PackageFeedError& e) {
    done_(std::unexpected(IndexFetchError(IndexFetchError::Kind::FeedResolution,
                                          {server_.id, firmware_}, platform::share(e))));
  }

  void on_feed(FetchResult<FetchedBytes> fetched) {
    if (!fetched) return fail_fetch(std::move(fetched.error()));
    std::string index_url;
    {
      auto feed = parse_package_feed(fetched->bytes);
      if (!feed)
        return fail_fetch(IndexFetchError(IndexFetchError::Kind::InvalidFeedJson,
                                          {fetched->location}, platform::share(feed.error())));
      const std::string& configured = server_.source.url;
      if (auto v = validate_package_feed(configured, *feed); !v) return fail_resolution(v.error());
      auto entry = find_feed_entry(configured, *feed, firmware_);
      if (!entry) return fail_resolution(entry.error());
      auto url = require_feed_index_url(configured, **entry);
      if (!url) return fail_resolution(url.error());
      index_url = std::move(*url);
    }
    fetched->bytes = {};
    // A document from the network must not make the device read its local files.
    if (!is_local(server_.source.url) && is_local(index_url))
      return fail_fetch(IndexFetchError(
          IndexFetchError::Kind::Fetch, {index_url},
          platform::share(platform::MessageError(
              "a package feed fetched over HTTP(S) may only name an HTTP(S) index"))));
    *index_url_ = index_url;
    auto self = shared_from_this();
    fetch_index_at(batch_, index_url, [self](FetchResult<PackageIndex> r) {
      if (!r) return self->fail_fetch(std::move(r.error()));
      self->done_(std::move(r));
    });
  }

  http::Batch& batch_;
  ServerEntry server_;
  std::string firmware_;
  std::shared_ptr<std::string> index_url_;
  FetchDone<PackageIndex> done_;
};

}  // namespace

std::string index_url_for_base(std::string_view base) {
  return with_template(base, "nix-package-index");
}

std::string feed_url_for_base(std::string_view base) {
  return with_template(base, "nix-package-feed");
}

std::string trim_base_url(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

FetchResult<void> check_index_size(std::string_view location, std::uint64_t size,
                                   std::uint64_t limit) {
  if (size <= limit) return {};
  return std::unexpected(IndexFetchError(
      IndexFetchError::Kind::IndexTooLarge,
      {std::string(location), platform::Field::number(size), std::to_string(kMaxIndexBytes)}));
}

FetchResult<PackageIndex> parse_package_index_bytes(std::string_view location,
                                                    std::string_view bytes) {
  auto index = deserialize_package_index(bytes);
  if (!index)
    return std::unexpected(IndexFetchError(IndexFetchError::Kind::InvalidJson,
                                           {std::string(location)},
                                           platform::share(index.error())));
  if (index->version != kDocumentFormatVersion)
    return std::unexpected(
        IndexFetchError(IndexFetchError::Kind::UnsupportedVersion,
                        {std::string(location), platform::Field::number(index->version)}));
  return std::move(*index);
}

void fetch_url_capped(http::Batch& batch, std::string url, std::uint64_t limit,
                      FetchDone<FetchedBytes> done) {
  auto body = std::make_shared<CappedBody>(url, limit);
  batch.start(url, *body, [body, done = std::move(done)](http::Outcome outcome) {
    done(body->result(std::move(outcome)));
  });
}

void fetch_source_bytes(http::Batch& batch, std::string location, std::uint64_t limit,
                        FetchDone<FetchedBytes> done) {
  if (is_local(location)) return done(read_local_file(location, limit));
  fetch_url_capped(batch, std::move(location), limit, std::move(done));
}

void fetch_index_at(http::Batch& batch, std::string location, FetchDone<PackageIndex> done) {
  fetch_source_bytes(batch, std::move(location), kMaxIndexBytes,
                     [done = std::move(done)](FetchResult<FetchedBytes> r) {
                       if (!r) return done(std::unexpected(std::move(r.error())));
                       // The body goes as soon as it has been read.
                       FetchedBytes fetched = std::move(*r);
                       auto index = parse_package_index_bytes(fetched.location, fetched.bytes);
                       fetched.bytes = {};
                       done(std::move(index));
                     });
}

void fetch_server_index(http::Batch& batch, const ServerEntry& server,
                        std::optional<std::string> firmware, FetchDone<FetchedIndex> done) {
  auto location = std::make_shared<std::string>(server.source.url);
  auto finish = [id = server.id, priority = server.priority, location,
                 done = std::move(done)](FetchResult<PackageIndex> r) {
    if (!r) return done(std::unexpected(std::move(r.error())));
    auto& log = platform::log::text_logger();
    if (log.enabled(platform::log::Level::Debug, kLogTarget)) {
      platform::log::Field fields[] = {{"server_id", id}, {"commit", commit_of(*r)}};
      log.debug(kLogTarget, "fetched index", fields);
    }
    done(FetchedIndex{id, std::move(*r), priority, *location});
  };
  if (server.source.kind == ServerSource::Kind::Index)
    return fetch_index_at(batch, server.source.url, std::move(finish));
  if (!firmware)
    return finish(
        std::unexpected(IndexFetchError(IndexFetchError::Kind::MissingFirmwareScope, {server.id})));
  std::make_shared<FeedPipeline>(batch, server, std::move(*firmware), std::move(location),
                                 std::move(finish))
      ->start();
}

std::string index_document_url(std::string_view location) {
  return is_local(location) ? std::string(location) : index_url_for_base(location);
}

void load_index_reference(http::Batch& batch, std::string location, FetchDone<PackageIndex> done) {
  fetch_index_at(batch, index_document_url(location), std::move(done));
}

void fetch_index_reference(http::Batch& batch, IndexReference reference,
                           FetchDone<FetchedIndex> done) {
  load_index_reference(
      batch, reference.location,
      [id = std::move(reference.id), location = index_document_url(reference.location),
       done = std::move(done)](FetchResult<PackageIndex> r) {
        if (!r) return done(std::unexpected(std::move(r.error())));
        done(FetchedIndex{id, std::move(*r), 0, location});
      });
}

FetchResult<FetchedBytes> fetch_url_capped(std::string_view url, std::uint64_t limit,
                                           const http::Client& client) {
  return run_one<FetchedBytes>(client, [&](http::Batch& b, FetchDone<FetchedBytes> d) {
    fetch_url_capped(b, std::string(url), limit, std::move(d));
  });
}

FetchResult<FetchedBytes> fetch_source_bytes(std::string_view location, std::uint64_t limit,
                                             const http::Client& client) {
  return run_one<FetchedBytes>(client, [&](http::Batch& b, FetchDone<FetchedBytes> d) {
    fetch_source_bytes(b, std::string(location), limit, std::move(d));
  });
}

FetchResult<PackageIndex> fetch_index_at(std::string_view location, const http::Client& client) {
  return run_one<PackageIndex>(client, [&](http::Batch& b, FetchDone<PackageIndex> d) {
    fetch_index_at(b, std::string(location), std::move(d));
  });
}

FetchResult<FetchedIndex> fetch_server_index(const ServerEntry& server,
                                             const std::optional<std::string>& firmware,
                                             const http::Client& client) {
  return run_one<FetchedIndex>(client, [&](http::Batch& b, FetchDone<FetchedIndex> d) {
    fetch_server_index(b, server, firmware, std::move(d));
  });
}

FetchResult<PackageIndex> load_index_reference(std::string_view location,
                                               const http::Client& client) {
  return run_one<PackageIndex>(client, [&](http::Batch& b, FetchDone<PackageIndex> d) {
    load_index_reference(b, std::string(location), std::move(d));
  });
}

FetchResult<FetchedIndex> fetch_index_reference(const IndexReference& reference,
                                                const http::Client& client) {
  return run_one<FetchedIndex>(client, [&](http::Batch& b, FetchDone<FetchedIndex> d) {
    fetch_index_reference(b, reference, std::move(d));
  });
}

}  // namespace tep_nix
