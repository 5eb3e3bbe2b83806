#include <iterator>
#include <utility>

#include "tep-nix/src/index/fetch.hpp"

namespace tep_nix {
namespace {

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
static_assert(std::size(kRows) ==
              std::to_underlying(IndexFetchError::Kind::MissingFirmwareScope) + 1);

}  // namespace

IndexFetchError::IndexFetchError(Kind kind, std::vector<platform::Field> fields,
                                 platform::ErrorPtr source)
    : VariantError(kRows[std::to_underlying(kind)], std::move(fields), std::move(source)),
      kind_(kind) {}

}  // namespace tep_nix
