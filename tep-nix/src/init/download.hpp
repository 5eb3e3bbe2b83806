// The two downloads of store initialisation: the factory server's package feed, held in memory
// under a cap, and the init tarball, streamed to a file and hashed on the way.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"
#include "tep-nix/src/init/init_error.hpp"
#include "tep-nix/src/progress/progress.hpp"
#include "tep-nix/src/signature/sha256.hpp"

namespace tep_nix {

inline constexpr std::uint64_t kMaxFeedBytes = 16'777'216;
// Longest wait for the next bytes of a response body.
inline constexpr std::chrono::seconds kDownloadStallLimit{60};
inline constexpr std::chrono::seconds kConnectTimeout{15};

// PackageFeedTooLarge when `size` is above kMaxFeedBytes.
std::expected<void, InitError> check_feed_size(std::string_view url, std::uint64_t size);

// The feed's body: refused by its announced length before any body byte, or as soon as the
// bytes held and the next chunk would pass the cap.
std::expected<std::string, InitError> fetch_package_feed(const platform::http::Client& client,
                                                         const std::string& url);

// Writes the body of `url` to `file` (created or truncated, mode 0666) chunk by chunk, each
// chunk hashed and then reported to `sink` (may be null) with the running total. Returns the
// body's SHA-256.
std::expected<Sha256Digest, InitError> download_tarball(const platform::http::Client& client,
                                                        const std::string& url,
                                                        const std::filesystem::path& file,
                                                        TransferProgressSink* sink);

}  // namespace tep_nix
