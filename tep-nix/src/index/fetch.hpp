// Bringing package index and package feed documents into memory, from `file://` paths or over
// HTTP(S), every body capped at 16 MiB. A document is read into its records as its body
// arrives: no body is kept.
//
// Each operation exists twice: started on a `platform::http::Batch` with a completion callback
// (so that many run together on one thread), and as a blocking call on a client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"
#include "platform/http/http.hpp"
#include "tep-nix/src/index/candidates.hpp"
#include "tep-nix/src/index/documents.hpp"
#include "tep-nix/src/servers_config/servers_config.hpp"

namespace tep_nix {

inline constexpr std::uint32_t kDocumentFormatVersion = 1;
inline constexpr std::uint64_t kMaxIndexBytes = 16'777'216;
inline constexpr std::uint32_t kMaxIndexes = 256;
// Index and feed fetches of one resolution stage in flight at once.
inline constexpr std::size_t kMaxIndexTransfers = 8;
inline constexpr std::string_view kFileUrlPrefix = "file://";

// One `--index` argument of the upgrade command.
struct IndexReference {
  std::string id;
  std::string location;  // a `file://` reference to an index document, or a server's base URL
  friend bool operator==(const IndexReference&, const IndexReference&) = default;
};

// Fields: Fetch, InvalidJson, InvalidFeedJson (url; the cause), UnsupportedVersion (url, the
// version), FileNotFound (path), FileRead (path; an OsError), IndexTooLarge (location, size, and
// for the message the cap), TooManyIndexes (the limit), FeedFetch, FeedResolution (server id,
// firmware; the cause), MissingFirmwareScope (server id).
class IndexFetchError final : public platform::VariantError {
 public:
  enum class Kind {
    Fetch,
    InvalidJson,
    UnsupportedVersion,
    FileNotFound,
    FileRead,
    IndexTooLarge,
    TooManyIndexes,
    InvalidFeedJson,
    FeedFetch,
    FeedResolution,
    MissingFirmwareScope,
  };

  IndexFetchError(Kind kind, std::vector<platform::Field> fields,
                  platform::ErrorPtr source = nullptr);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

template <class T>
using FetchResult = std::expected<T, IndexFetchError>;

// Why a local file was not read: Io (the OsError of the call that failed, shown as it is),
// NotRegular, TooLarge (its size and the cap).
class LocalFileError final : public platform::VariantError {
 public:
  enum class Kind { Io, NotRegular, TooLarge };

  static LocalFileError io(const platform::OsError& e);
  static LocalFileError not_regular();
  static LocalFileError too_large(std::uint64_t size, std::uint64_t limit);
  Kind kind() const { return kind_; }
  // The errno of Io, else 0.
  int os_code() const { return os_code_; }
  // The size that TooLarge refused, else 0.
  std::uint64_t size() const { return size_; }

 private:
  LocalFileError(Kind kind, std::vector<platform::Field> fields, platform::ErrorPtr source);
  Kind kind_;
  int os_code_ = 0;
  std::uint64_t size_ = 0;
};

// How every local file that a user names is read: a `file://` index, and the files named by
// options (`upgrade --install-from`, `activate --orv-version-file`). A regular file only: it is
// examined before it is opened (a device is never opened) and again once open, opened without
// waiting for a FIFO's writer; it is read through `limit` bytes, as it may grow while it is
// read. `expect` gets its size before the first byte, `take` the bytes as they come.
std::expected<void, LocalFileError> read_local_file(
    const std::filesystem::path& path, std::uint64_t limit,
    const std::function<void(std::uint64_t)>& expect,
    const std::function<void(std::string_view)>& take);
// The same, the bytes kept.
std::expected<std::string, LocalFileError> read_local_bytes(const std::filesystem::path& path,
                                                            std::uint64_t limit);
// Whether `e` or one of its causes is a LocalFileError other than Io: a file that is there but
// is none to read (a device, a FIFO, a directory, too large).
bool refused_local_file(const platform::Error& e);

// A body and the location that errors and parsing name: the path of a `file://` reference,
// the URL as given otherwise.
struct FetchedBytes {
  std::string bytes;
  std::string location;
};

// "<base>/nix-package-index.v1.json" and "<base>/nix-package-feed.v1.json", every trailing
// "/" of the base removed first.
std::string index_url_for_base(std::string_view base);
std::string feed_url_for_base(std::string_view base);
std::string trim_base_url(std::string_view url);
// The index document that `load_index_reference` reads for `location`: a file:// reference
// itself, else the index URL of the base URL.
std::string index_document_url(std::string_view location);

FetchResult<void> check_index_size(std::string_view location, std::uint64_t size,
                                   std::uint64_t limit);

// An index document's raw bytes, read like a local index file but with version 1 required.
FetchResult<PackageIndex> parse_package_index_bytes(std::string_view location,
                                                    std::string_view bytes);

template <class T>
using FetchDone = std::function<void(FetchResult<T>)>;

// On a batch: `done` runs from within the batch's `run` (at once, for `file://` work).
void fetch_url_capped(platform::http::Batch& batch, std::string url, std::uint64_t limit,
                      FetchDone<FetchedBytes> done);
void fetch_source_bytes(platform::http::Batch& batch, std::string location, std::uint64_t limit,
                        FetchDone<FetchedBytes> done);
void fetch_index_at(platform::http::Batch& batch, std::string location,
                    FetchDone<PackageIndex> done);
void fetch_server_index(platform::http::Batch& batch, const ServerEntry& server,
                        std::optional<std::string> firmware, FetchDone<FetchedIndex> done);
void load_index_reference(platform::http::Batch& batch, std::string location,
                          FetchDone<PackageIndex> done);
void fetch_index_reference(platform::http::Batch& batch, IndexReference reference,
                           FetchDone<FetchedIndex> done);

// Blocking forms.
FetchResult<FetchedBytes> fetch_url_capped(std::string_view url, std::uint64_t limit,
                                           const platform::http::Client& client);
FetchResult<FetchedBytes> fetch_source_bytes(std::string_view location, std::uint64_t limit,
                                             const platform::http::Client& client);
FetchResult<PackageIndex> fetch_index_at(std::string_view location,
                                         const platform::http::Client& client);
FetchResult<FetchedIndex> fetch_server_index(const ServerEntry& server,
                                             const std::optional<std::string>& firmware,
                                             const platform::http::Client& client);
FetchResult<PackageIndex> load_index_reference(std::string_view location,
                                               const platform::http::Client& client);
FetchResult<FetchedIndex> fetch_index_reference(const IndexReference& reference,
                                                const platform::http::Client& client);

}  // namespace tep_nix
