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

// Target for the debug log in fetch_server_index; it is also used to check whether that level is
// enabled before the log fields are built.
constexpr std::string_view kLogTarget = "tep_nix::index";

// Joins the trimmed base with the document name and the format version. For base B/ and document
// nix-package-index this gives B/nix-package-index.vN.json, with N being kDocumentFormatVersion.
// Trailing slashes are dropped first so the join never doubles a slash.
std::string with_template(std::string_view base, const char* document) {
  return platform::strprintf("%s/%s.v%u.json", trim_base_url(base).c_str(), document,
                             kDocumentFormatVersion);
}

// Where a body goes as it arrives.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The body's announced or examined length, within the cap.
  virtual void expect(std::uint64_t) {}
  // Receives consecutive pieces of the body in order; callers have already checked that the
  // running total stays within the cap.
  virtual void take(std::string_view piece) = 0;
};

// Keeps the whole body, in a buffer that never grows past the cap.
class BytesSink final : public BodySink {
 public:
  // limit only bounds how far growth may round up; refusing oversized data is left to the callers.
  explicit BytesSink(std::uint64_t limit) : limit_(limit) {}

  // The length has already passed the cap check, so reserving it up front costs at most the cap.
  void expect(std::uint64_t length) override { bytes_.reserve(static_cast<std::size_t>(length)); }
  void take(std::string_view piece) override {
    std::size_t needed = bytes_.size() + piece.size();
    if (needed > bytes_.capacity()) {
      // When the buffer is full, its room doubles as a string's would, but the doubling is clamped
      // to the cap and never drops below what this piece needs. Example: capacity 100, limit 150
      // and 120 bytes needed give min(200, 150) = 150, then max(120, 150) = 150.
      std::uint64_t doubled = 2 * static_cast<std::uint64_t>(bytes_.capacity());
      grow(static_cast<std::size_t>(std::max<std::uint64_t>(needed, std::min(doubled, limit_))));
    }
    bytes_.append(piece);
  }
  // Moves the buffer out and leaves the member moved-from, so this is called once, after the body
  // is complete.
  std::string bytes() { return std::move(bytes_); }

 private:
  // The string's own growth would round a request up to twice its current room, past the cap.
  void grow(std::size_t capacity) {
    std::string grown;
    grown.reserve(capacity);
    grown.append(bytes_);
    bytes_.swap(grown);
  }

  std::uint64_t limit_;
  std::string bytes_;
};

// Reads the body as a document of type T while it arrives; nothing of the body is kept.
template <class T>
class DocumentSink final : public BodySink {
 public:
  // Once the reader has stopped on a syntax error the rest is only counted: a body past the
  // cap or cut off by the transfer is still reported as such.
  void take(std::string_view piece) override {
    // A false result from feed latches stopped_, so the reader is never fed again after it has
    // stopped.
    if (!stopped_) stopped_ = !reader_.feed(piece);
  }
  // Called once the transfer has ended; finish yields the parsed document or the error that
  // stopped the reader.
  std::expected<T, platform::json::JsonError> document() { return reader_.finish(); }

 private:
  platform::json::DocumentReader<T> reader_;
  bool stopped_ = false;
};

// Passes a body to its sink up to the cap; refuses it from its announced length or at the
// first chunk that would take it past the cap.
class CappedBody final : public http::Receiver {
 public:
  // The sink is held by reference, so it must stay alive for the whole transfer; fetch_http_into
  // ensures this through its callback's captures.
  CappedBody(std::string url, std::uint64_t limit, BodySink& sink)
      : url_(std::move(url)), limit_(limit), sink_(sink) {}

  bool on_head(const http::ResponseHead& head) override {
    // Without a Content-Length header, the body is checked only chunk by chunk in on_chunk.
    if (head.content_length) {
      if (auto r = check_index_size(url_, *head.content_length, limit_); !r) {
        refused_ = r.error();
        return false;
      }
      // Only a length within the cap reaches the sink, so the reserve it triggers is bounded.
      sink_.expect(*head.content_length);
    }
    return true;
  }

  bool on_chunk(std::string_view chunk) override {
    // The new total is computed before it is stored, so a refused chunk is neither counted nor
    // handed to the sink. Example: with a cap of 100 and 90 bytes held, a 20-byte chunk makes 110
    // and is refused, while the sink keeps its 90.
    std::uint64_t held = held_ + chunk.size();
    if (auto r = check_index_size(url_, held, limit_); !r) {
      refused_ = r.error();
      return false;
    }
    held_ = held;
    sink_.take(chunk);
    return true;
  }

  // The location that the body was read from, or the reason it was not.
  FetchResult<std::string> result(http::Outcome outcome) {
    // A recorded refusal takes precedence over the outcome, so a body refused for size is reported
    // as IndexTooLarge whatever the transfer's own outcome says.
    if (refused_) return std::unexpected(std::move(*refused_));
    if (!outcome)
      return std::unexpected(
          IndexFetchError(IndexFetchError::Kind::Fetch, {url_}, platform::share(outcome.error())));
    // On success the URL is handed back, so that parse errors and results can name it.
    return std::move(url_);
  }

 private:
  std::string url_;
  std::uint64_t limit_;
  BodySink& sink_;
  std::uint64_t held_ = 0;
  std::optional<IndexFetchError> refused_;
};

// The file is read through the cap as well: it may have grown since it was examined. Returns
// the path that errors and parsing name.
FetchResult<std::string> read_local_index(std::string_view location, std::uint64_t limit,
                                          BodySink& sink) {
  // raw keeps the bytes after the scheme prefix unchanged and is used to open the file, while path
  // is a lossy UTF-8 rendering used only in errors and as the returned name.
  std::string raw(location.substr(kFileUrlPrefix.size()));
  std::string path = platform::lossy_utf8(raw);
  auto read = read_local_file(
      raw, limit, [&](std::uint64_t size) { sink.expect(size); },
      [&](std::string_view piece) { sink.take(piece); });
  if (read) return path;
  using Kind = IndexFetchError::Kind;
  switch (read.error().kind()) {
    case LocalFileError::Kind::Io:
      // A missing file gets its own kind; every other I/O failure becomes FileRead, with the OS
      // error as its cause.
      if (read.error().os_code() == ENOENT)
        return std::unexpected(IndexFetchError(Kind::FileNotFound, {path}));
      return std::unexpected(IndexFetchError(Kind::FileRead, {path}, read.error().cause()));
    case LocalFileError::Kind::NotRegular:
      return std::unexpected(IndexFetchError(
          Kind::FileRead, {path},
          platform::share(platform::MessageError("index reference is not a regular file"))));
    // A file over the cap, whether by its examined size or by what was read, leaves the switch. It
    // is rebuilt as IndexTooLarge from the size the reader reported, so local and HTTP bodies fail
    // the same way.
    case LocalFileError::Kind::TooLarge:
      break;
  }
  return std::unexpected(check_index_size(path, read.error().size(), limit).error());
}

// Only locations beginning with the file URL prefix count as local; fetch_into sends every other
// location to HTTP.
bool is_local(std::string_view location) { return location.starts_with(kFileUrlPrefix); }

// `done` gets the URL that the body was read from.
void fetch_http_into(http::Batch& batch, std::string url, std::uint64_t limit,
                     std::shared_ptr<BodySink> sink, FetchDone<std::string> done) {
  // The batch gets only references to the receiver and the sink, so the completion lambda captures
  // both shared_ptrs to keep them alive until the transfer reports its outcome.
  auto body = std::make_shared<CappedBody>(url, limit, *sink);
  batch.start(url, *body, [body, sink, done = std::move(done)](http::Outcome outcome) {
    done(body->result(std::move(outcome)));
  });
}

// `done` gets the location that errors and parsing name.
void fetch_into(http::Batch& batch, std::string location, std::uint64_t limit,
                std::shared_ptr<BodySink> sink, FetchDone<std::string> done) {
  // A local read finishes before fetch_into returns, so done runs synchronously; an HTTP fetch
  // calls done only when the batch runs.
  if (is_local(location)) return done(read_local_index(location, limit, *sink));
  fetch_http_into(batch, std::move(location), limit, std::move(sink), std::move(done));
}

// A body read to its end: document carries the parse result or JSON error, and location is where
// the body came from. Transport failures never reach this struct.
template <class T>
struct FetchedDocument {
  std::expected<T, platform::json::JsonError> document;
  std::string location;
};

// A document read as its body arrives, the body capped at kMaxIndexBytes.
template <class T>
void fetch_document(http::Batch& batch, std::string location, FetchDone<FetchedDocument<T>> done) {
  // The sink is shared with the completion lambda, which reads the document from it once the body
  // is complete; a transport error skips the sink's result entirely.
  auto sink = std::make_shared<DocumentSink<T>>();
  fetch_into(batch, std::move(location), kMaxIndexBytes, sink,
             [sink, done = std::move(done)](FetchResult<std::string> r) {
               if (!r) return done(std::unexpected(std::move(r.error())));
               done(FetchedDocument<T>{sink->document(), std::move(*r)});
             });
}

FetchResult<PackageIndex> checked_index(
    std::string_view location, std::expected<PackageIndex, platform::json::JsonError> index) {
  // A parse failure becomes InvalidJson naming the location. The version is then enforced here,
  // because the reader itself accepts any u32 version.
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

std::string commit_of(const PackageIndex& index) {
  // Used in the debug log; an index without provenance logs none.
  return index.provenance ? index.provenance->commit : std::string("none");
}

// Runs one batch operation to its end and returns what it delivered.
template <class T, class Start>
FetchResult<T> run_one(const http::Client& client, Start start) {
  // out is filled by the callback, during run or already inside start for a local file; the
  // dereference relies on done having been called by the time run returns.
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

  // Must be called on an object already owned by a shared_ptr: shared_from_this keeps the pipeline
  // alive inside each callback until the index is delivered. The feed is fetched from the server's
  // configured URL, which may be local or HTTP.
  void start() {
    auto self = shared_from_this();
    fetch_document<PackageFeed>(
        batch_, server_.source.url,
        [self](FetchResult<FetchedDocument<PackageFeed>> r) { self->on_feed(std::move(r)); });
  }

 private:
  // Transport, parse and index-fetch failures are wrapped as FeedFetch, tagged with the server id
  // and firmware, and keep the inner error as their cause.
  void fail_fetch(IndexFetchError e) {
    done_(std::unexpected(IndexFetchError(IndexFetchError::Kind::FeedFetch, {server_.id, firmware_},
                                          platform::share(std::move(e)))));
  }
  // Used for validation, lookup and a missing index_url, which are problems in the feed's content
  // rather than in its transfer.
  void fail_resolution(const PackageFeedError& e) {
    done_(std::unexpected(IndexFetchError(IndexFetchError::Kind::FeedResolution,
                                          {server_.id, firmware_}, platform::share(e))));
  }

  void on_feed(FetchResult<FetchedDocument<PackageFeed>> fetched) {
    if (!fetched) return fail_fetch(std::move(fetched.error()));
    std::string index_url;
    {
      // The block limits the lifetime of the pointer from find_feed_entry, which points into this
      // feed; the feed is cleared just after the block.
      auto& feed = fetched->document;
      if (!feed)
        return fail_fetch(IndexFetchError(IndexFetchError::Kind::InvalidFeedJson,
                                          {fetched->location}, platform::share(feed.error())));
      const std::string& configured = server_.source.url;
      // The steps run in order and the first failure ends the road: validate (version, then
      // duplicates), find the firmware's exact entry, then require its index_url. Errors name the
      // configured URL rather than fetched->location.
      if (auto v = validate_package_feed(configured, *feed); !v) return fail_resolution(v.error());
      auto entry = find_feed_entry(configured, *feed, firmware_);
      if (!entry) return fail_resolution(entry.error());
      auto url = require_feed_index_url(configured, **entry);
      if (!url) return fail_resolution(url.error());
      index_url = std::move(*url);
    }
    // The feed is released before the index fetch starts, so it is not held while the index
    // arrives.
    fetched->document = {};
    // A document from the network must not make the device read its local files.
    if (!is_local(server_.source.url) && is_local(index_url))
      return fail_fetch(IndexFetchError(
          IndexFetchError::Kind::Fetch, {index_url},
          platform::share(platform::MessageError(
              "a package feed fetched over HTTP(S) may only name an HTTP(S) index"))));
    *index_url_ = index_url;
    // The index URL has just been stored in the shared string, so the FetchedIndex built by the
    // caller names the index rather than the feed.
    auto self = shared_from_this();
    // Errors from the index fetch are wrapped as FeedFetch too; a successful index passes straight
    // to done_ unwrapped.
    fetch_index_at(batch_, index_url, [self](FetchResult<PackageIndex> r) {
      if (!r) return self->fail_fetch(std::move(r.error()));
      self->done_(std::move(r));
    });
  }

  // Held by reference, so the batch must outlive every callback of the pipeline.
  http::Batch& batch_;
  ServerEntry server_;
  std::string firmware_;
  // Shared with the completion lambda in fetch_server_index, which reads it when the index
  // arrives.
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

// Drops every trailing slash: B/// becomes B, and a string made only of slashes becomes empty.
std::string trim_base_url(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

FetchResult<void> check_index_size(std::string_view location, std::uint64_t size,
                                   std::uint64_t limit) {
  // A size equal to the limit passes; the error carries the location and the offending size.
  if (size <= limit) return {};
  return std::unexpected(IndexFetchError(
      IndexFetchError::Kind::IndexTooLarge,
      {std::string(location), platform::Field::number(size), std::to_string(kMaxIndexBytes)}));
}

// Applies the same checks as for a fetched index to bytes already in memory: parse first, then
// check the version.
FetchResult<PackageIndex> parse_package_index_bytes(std::string_view location,
                                                    std::string_view bytes) {
  return checked_index(location, deserialize_package_index(bytes));
}

// HTTP only: unlike fetch_source_bytes, the location never goes to the local reader, so a file URL
// is handed to the HTTP batch as it is.
void fetch_url_capped(http::Batch& batch, std::string url, std::uint64_t limit,
                      FetchDone<FetchedBytes> done) {
  auto sink = std::make_shared<BytesSink>(limit);
  fetch_http_into(batch, std::move(url), limit, sink,
                  [sink, done = std::move(done)](FetchResult<std::string> r) {
                    if (!r) return done(std::unexpected(std::move(r.error())));
                    done(FetchedBytes{sink->bytes(), std::move(*r)});
                  });
}

// Buffers the whole body within limit, from a file URL or over HTTP; the returned location is the
// file path or the URL.
void fetch_source_bytes(http::Batch& batch, std::string location, std::uint64_t limit,
                        FetchDone<FetchedBytes> done) {
  auto sink = std::make_shared<BytesSink>(limit);
  fetch_into(batch, std::move(location), limit, sink,
             [sink, done = std::move(done)](FetchResult<std::string> r) {
               if (!r) return done(std::unexpected(std::move(r.error())));
               done(FetchedBytes{sink->bytes(), std::move(*r)});
             });
}

// Capped at kMaxIndexBytes, and the result passes through checked_index, so a wrong version fails
// even after a clean parse.
void fetch_index_at(http::Batch& batch, std::string location, FetchDone<PackageIndex> done) {
  fetch_document<PackageIndex>(
      batch, std::move(location),
      [done = std::move(done)](FetchResult<FetchedDocument<PackageIndex>> r) {
        if (!r) return done(std::unexpected(std::move(r.error())));
        done(checked_index(r->location, std::move(r->document)));
      });
}

void fetch_server_index(http::Batch& batch, const ServerEntry& server,
                        std::optional<std::string> firmware, FetchDone<FetchedIndex> done) {
  // Starts as the configured URL and is overwritten with the index URL by FeedPipeline, so finish
  // reports where the index actually came from. For an Index source it stays the configured URL.
  auto location = std::make_shared<std::string>(server.source.url);
  auto finish = [id = server.id, priority = server.priority, location,
                 done = std::move(done)](FetchResult<PackageIndex> r) {
    if (!r) return done(std::unexpected(std::move(r.error())));
    auto& log = platform::log::text_logger();
    // The log fields, including commit_of, are built only when debug logging is enabled for this
    // target.
    if (log.enabled(platform::log::Level::Debug, kLogTarget)) {
      platform::log::Field fields[] = {{"server_id", id}, {"commit", commit_of(*r)}};
      log.debug(kLogTarget, "fetched index", fields);
    }
    done(FetchedIndex{id, std::move(*r), priority, *location});
  };
  // An Index source is fetched directly and needs no firmware; a feed source needs one to pick its
  // entry.
  if (server.source.kind == ServerSource::Kind::Index)
    return fetch_index_at(batch, server.source.url, std::move(finish));
  // Without a firmware, the failure is delivered synchronously through finish, before any fetch
  // starts.
  if (!firmware)
    return finish(
        std::unexpected(IndexFetchError(IndexFetchError::Kind::MissingFirmwareScope, {server.id})));
  // make_shared gives the pipeline the owner that start requires; after start, the pipeline lives
  // only through its own callbacks.
  std::make_shared<FeedPipeline>(batch, server, std::move(*firmware), std::move(location),
                                 std::move(finish))
      ->start();
}

std::string index_document_url(std::string_view location) {
  // A file location names the document itself; any other location is treated as a base with the
  // index template appended, so B/ becomes B/nix-package-index.vN.json.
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
        // A reference carries no priority, so 0 is filled in.
        done(FetchedIndex{id, std::move(*r), 0, location});
      });
}

FetchResult<FetchedBytes> fetch_url_capped(std::string_view url, std::uint64_t limit,
                                           const http::Client& client) {
  // Capturing by reference works here and in the blocking wrappers below, because start runs
  // inside run_one while the arguments are still alive.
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

std::expected<void, LocalFileError> read_local_file(
    const std::filesystem::path& path, std::uint64_t limit,
    const std::function<void(std::uint64_t)>& expect,
    const std::function<void(std::string_view)>& take) {
  // Used for both examinations: a file that is not regular, or whose size is over the limit, is
  // refused before any read.
  auto regular = [&](const struct stat& st) -> std::expected<void, LocalFileError> {
    if (!S_ISREG(st.st_mode)) return std::unexpected(LocalFileError::not_regular());
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > limit) return std::unexpected(LocalFileError::too_large(size, limit));
    return {};
  };
  auto st = platform::stat_path(path);
  // A stat failure, such as a missing file, is an Io error carrying the OS error, which lets
  // read_local_index tell ENOENT apart.
  if (!st) return std::unexpected(LocalFileError::io(st.error()));
  if (auto r = regular(*st); !r) return r;
  // What is opened may have been replaced since: O_NONBLOCK keeps the open of a FIFO from
  // waiting for a writer, and the open file is examined again.
  auto fd = platform::open_fd(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(LocalFileError::io(fd.error()));
  auto opened = platform::stat_fd(fd->get());
  if (!opened) return std::unexpected(LocalFileError::io(opened.error()));
  if (auto r = regular(*opened); !r) return r;
  // The sink is told the size of the opened file, which has already been checked against the
  // limit.
  expect(static_cast<std::uint64_t>(opened->st_size));
  std::uint64_t held = 0;
  // Reads go through a 64 KiB stack buffer, and each read is handed to take as one piece.
  char buf[65536];
  for (;;) {
    auto n = platform::read_some(fd->get(), buf);
    if (!n) return std::unexpected(LocalFileError::io(n.error()));
    // A zero-byte read marks end of file and is the only successful exit.
    if (*n == 0) return {};
    held += std::uint64_t{*n};
    // The running total is checked again, so a file that grew after fstat still stops at the cap.
    // Example: with limit 100 and fstat reporting 80 bytes, reads of 64 and 40 bytes give a total
    // of 104 and fail with too_large(104, 100); only the first 64 bytes reached take.
    if (held > limit) return std::unexpected(LocalFileError::too_large(held, limit));
    take(std::string_view(buf, *n));
  }
}

// Buffers a local file within limit, using the same read and growth rules as the HTTP path, and
// passes any LocalFileError through unchanged.
std::expected<std::string, LocalFileError> read_local_bytes(const std::filesystem::path& path,
                                                            std::uint64_t limit) {
  BytesSink sink(limit);
  auto read = read_local_file(
      path, limit, [&](std::uint64_t size) { sink.expect(size); },
      [&](std::string_view piece) { sink.take(piece); });
  if (!read) return std::unexpected(read.error());
  return sink.bytes();
}

bool refused_local_file(const platform::Error& e) {
  // Walks the error and its chain of sources, and the first LocalFileError found decides the
  // answer: true when the file was refused as not regular or too large, false for an I/O failure.
  // If the chain holds no LocalFileError, the answer is false.
  for (const platform::Error* at = &e; at; at = at->source())
    if (auto* local = dynamic_cast<const LocalFileError*>(at))
      return local->kind() != LocalFileError::Kind::Io;
  return false;
}

}  // namespace tep_nix
