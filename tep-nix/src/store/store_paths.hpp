// The three nix-store runs that make a package list's store paths present before a generation
// is built: a dry run that sizes what the realise would fetch, the realise itself (its log
// turned into download progress), and the check that every path is valid afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tep-nix/src/index/candidates.hpp"
#include "tep-nix/src/progress/progress.hpp"
#include "tep-nix/src/store/error_messages.hpp"
#include "tep-nix/src/store/nix_log.hpp"
#include "tep-nix/src/store/realise_error.hpp"
#include "tep-nix/src/store/transfers.hpp"

namespace tep_nix {

inline constexpr std::size_t kMaxListedPaths = 50;

// The packages' store paths, sorted bytewise, each once.
using StorePathSet = std::vector<std::string>;
StorePathSet collect_store_path_set(const std::vector<PackageRequest>& packages);

struct FetchEstimate {
  std::uint64_t download_bytes = 0;
  std::uint64_t unpacked_bytes = 0;
  friend bool operator==(const FetchEstimate&, const FetchEstimate&) = default;
};

// What the dry run's log said so far.
struct SizingSummary {
  enum class ListState { None, Fetch, Unsubstitutable };

  std::uint64_t download_bytes = 0;  // of the last fetch header whose sizes read
  std::uint64_t unpacked_bytes = 0;
  std::vector<std::string> unsubstitutable;  // at most kMaxListedPaths
  std::uint32_t omitted = 0;
  std::optional<std::string> unparsed_line;  // the last fetch header whose sizes did not read
  ListState list_state = ListState::None;
};

// Feeds one standard-error line of the dry run.
void handle_sizing_line(SizingSummary& summary, ErrorMessageCollector& errors,
                        std::string_view line);

// The result of a dry run that exited successfully: the unparsed header first, then the paths
// no substituter has, else the sizes.
std::expected<FetchEstimate, RealiseError> sizing_outcome(const SizingSummary& summary);

// Runs the dry run (nothing for an empty list). With a time limit, a run that has not ended in
// time is killed and gives nullopt.
std::expected<std::optional<FetchEstimate>, RealiseError> estimate_realise(
    const std::vector<PackageRequest>& packages,
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// Follows the realise's log: substitutions, file transfers and their progress, reported to the
// sink after each change of the transfer table.
class RealiseLogHandler {
 public:
  explicit RealiseLogHandler(UpgradeProgressSink* sink) : sink_(sink) {}
  void handle_line(std::string_view line);
  const ErrorMessageCollector& errors() const { return errors_; }
  const RealiseTransfers& transfers() const { return transfers_; }

 private:
  struct Substitution {
    std::optional<std::string> store_path;
    std::optional<std::string> source;
  };
  bool apply(const Actions& entry);
  void emit();

  UpgradeProgressSink* sink_;
  ErrorMessageCollector errors_;
  RealiseTransfers transfers_;
  std::map<std::uint64_t, Substitution> substitutions_;
};

// Realises the set (nothing, and no sink call, for an empty list), then syncs the store's file
// system (sync_store) before it reports the realisation finished. No time limit.
std::expected<void, RealiseError> realise_store_paths(const std::vector<PackageRequest>& packages,
                                                      UpgradeProgressSink* sink);

// Checks every package's path (duplicates too) in one run, and path by path when that fails;
// the first package whose path is not valid is MissingStorePath.
std::expected<void, RealiseError> check_store_paths(const std::vector<PackageRequest>& packages);

// Syncs the file system of the store that holds `store_path` (syncfs of its store directory,
// /nix/store). The Nix tools sync their database, not the files of the paths they unpack: until
// this returns, a power cut can leave a path registered as valid with empty files.
std::expected<void, RealiseError> sync_store(const std::string& store_path);

// The closure of valid store paths: they and every path they reference, directly or not
// (nix-store --query --requisites, one run), sorted bytewise, each once. Nothing runs for none.
std::expected<std::vector<std::string>, RealiseError> query_closure(
    const std::vector<std::string>& paths);

// The paths among `paths` that are gone (one lstat each), and those among `trees` (sorted
// bytewise: the packages, whose trees a generation is built from) that do not lead to a
// directory (one stat each), in the order of `paths`: `e2fsck -y` at boot removes a damaged
// directory or leaves an inode of another type, and a power cut in the middle of a repair leaves
// the path registered and gone (--repair-path removes it before it writes it again).
std::vector<std::string> find_missing_paths(const std::vector<std::string>& paths,
                                            const std::vector<std::string>& trees = {});

// The paths among `paths` (present, sorted bytewise) that the store registers as valid but whose
// contents no longer match the hash the store registered for them, sorted (nix-store
// --verify-path, one run; none for no path). Any other error of the tool, which ends its run
// early, is VerifyExited.
std::expected<std::vector<std::string>, RealiseError> find_modified_paths(
    const std::vector<std::string>& paths);

// Fetches `path` again from a substituter of the Nix configuration (nix-store --repair-path).
std::expected<void, RealiseError> repair_store_path(const std::string& path);

}  // namespace tep_nix
