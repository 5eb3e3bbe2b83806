/*
 * Gives IndexFetchError and LocalFileError their messages and debug forms. Each Kind's value
 * indexes a row of a table holding the variant's name, a message pattern and the names of its
 * fields, and the constructors pass that row, the fields and an optional cause to VariantError.
 * Each static_assert ties a table's length to its enum's last enumerator, so a Kind added without
 * a row does not compile. LocalFileError's factories also keep the errno or the refused size for
 * callers to test.
 */
#include <iterator>
#include <utility>

#include "tep-nix/src/index/fetch.hpp"

namespace tep_nix {
namespace {

// Rows follow the order of IndexFetchError::Kind. The third column names the fields in debug
// output. A placeholder past the named fields takes an unnamed field (the cap of IndexTooLarge) or
// the cause's message (Fetch, InvalidJson), and such values stay out of the debug form. "{1}" and
// "{0}" let UnsupportedVersion take url first yet print the version first.
constexpr platform::VariantRow kRows[] = {
    {"Fetch", "failed to fetch index from {}: {}", "url"},
    {"InvalidJson", "invalid index JSON from {}: {}", "url"},
    {"UnsupportedVersion", "unsupported index version {1} from {0}", "url version"},
    {"FileNotFound", "index file not found: {}", "path"},
    {"FileRead", "failed to read index file {}: {}", "path"},
    {"IndexTooLarge", "index from {} is too large: {} bytes exceeds the {}-byte cap",
     "location size"},
    {"TooManyIndexes", "federated index walk exceeded the {}-index cap", "limit"},
    {"InvalidFeedJson", "package feed at {} is invalid JSON: {}", "url"},
    {"FeedFetch", "server '{}': package feed fetch for firmware '{}' failed: {}",
     "server_id firmware"},
    {"FeedResolution", "server '{}': package feed does not serve firmware '{}': {}",
     "server_id firmware"},
    {"MissingFirmwareScope", "server '{}' links a package feed but no firmware scope is available",
     "server_id"},
};
// Fails to compile when a Kind is added or removed without its row.
static_assert(std::size(kRows) ==
              std::to_underlying(IndexFetchError::Kind::MissingFirmwareScope) + 1);

// Io is Transparent with a bare "{}", so its message is the OsError's message as it stands.
constexpr platform::VariantRow kLocalFileRows[] = {
    {"Io", "{}", "", platform::Shape::Transparent},
    {"NotRegular", "not a regular file"},
    {"TooLarge", "too large: {} bytes exceeds the {}-byte cap", "size limit"},
};
static_assert(std::size(kLocalFileRows) == std::to_underlying(LocalFileError::Kind::TooLarge) + 1);

}  // namespace

LocalFileError::LocalFileError(Kind kind, std::vector<platform::Field> fields,
                               platform::ErrorPtr source)
    : VariantError(kLocalFileRows[std::to_underlying(kind)], std::move(fields), std::move(source)),
      kind_(kind) {}

// The OsError becomes the cause; its code is copied so that os_code() needs no walk of the cause.
LocalFileError LocalFileError::io(const platform::OsError& e) {
  LocalFileError error(Kind::Io, {}, platform::share(e));
  error.os_code_ = e.code();
  return error;
}

LocalFileError LocalFileError::not_regular() { return LocalFileError(Kind::NotRegular, {}, {}); }

// Size and limit fill the two placeholders in order. The size is also kept for size(), where 0
// means another kind.
LocalFileError LocalFileError::too_large(std::uint64_t size, std::uint64_t limit) {
  LocalFileError error(Kind::TooLarge,
                       {platform::Field::number(size), platform::Field::number(limit)}, {});
  error.size_ = size;
  return error;
}

IndexFetchError::IndexFetchError(Kind kind, std::vector<platform::Field> fields,
                                 platform::ErrorPtr source)
    : VariantError(kRows[std::to_underlying(kind)], std::move(fields), std::move(source)),
      kind_(kind) {}

}  // namespace tep_nix
