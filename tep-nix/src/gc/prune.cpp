/*
 * Prunes a profile directory in one pass. It lists the entries once and sorts them into generation
 * links, temporaries with a "tmp" extension, and a ".last-gc" marker. It then builds the set of
 * protected generations from current, the next markers, the newest entry, the config's list and
 * count, and optionally entry ages. Each unprotected generation is renamed to its temporary name,
 * the rename is synced, and the tree is deleted; leftover temporaries from the scan are removed
 * afterwards. A Tally shared by both removal passes collects the counts and the first failure, so
 * one failed removal does not stop the rest but turns the result into an error.
 */
#include "tep-nix/src/gc/prune.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "platform/core/text.hpp"
#include "platform/fs/dir.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/logger.hpp"
#include "tep-nix/src/profile/generations.hpp"
#include "tep-nix/src/profile/next_markers.hpp"

namespace tep_nix {

namespace {

constexpr std::string_view kTarget = "tep_nix::gc";
constexpr std::string_view kLastGcName = ".last-gc";
constexpr std::int64_t kSecondsPerDay = 86400;

using Path = std::filesystem::path;
using platform::log::Field;

platform::log::Logger& log() { return platform::log::text_logger(); }

platform::ErrorPtr os(const platform::OsError& e) { return platform::share(e); }

// A generation as found: its number and the name it has in the directory ("004-link" and
// "4-link" both name generation 4).
struct GenerationEntry {
  std::uint32_t number;
  std::string name;
  // Compares number first, then name, so sorting groups all names of one number together and
  // orders them by name, e.g. "004-link" before "4-link".
  friend auto operator<=>(const GenerationEntry&, const GenerationEntry&) = default;
};

// Result of the single scan; the later passes use it instead of listing again, except
// protect_marked, which lists the directory once more.
struct ProfileScan {
  std::vector<GenerationEntry> generations;
  std::vector<std::string> temporaries;  // directory order
  // Set when a ".last-gc" entry is seen; its removal is never counted.
  bool last_gc = false;
};

// An extension "tmp" in any case after a last '.' that is not the first character.
bool has_tmp_extension(std::string_view name) {
  // A leading dot alone is not an extension: ".tmp" and "tmp" fail, ".next.tmp" and "a.Tmp" match,
  // and "x.tmpl" fails the length check.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  auto ext = name.substr(dot + 1);
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return ext.size() == 3 && lower(ext[0]) == 't' && lower(ext[1]) == 'm' && lower(ext[2]) == 'p';
}

std::expected<ProfileScan, platform::OsError> scan_profile(const Path& dir) {
  auto entries = platform::list_dir(dir);
  if (!entries) return std::unexpected(entries.error());
  ProfileScan scan;
  for (const platform::DirEntry& entry : *entries) {
    std::string name = platform::lossy_utf8(entry.name);
    // Because of the else-if chain, a name parsed as a generation is never also taken as a
    // temporary; ".last-gc" has its only dot at position 0, so it reaches the last branch.
    if (auto n = parse_generation_link_name(name)) {
      scan.generations.push_back({*n, std::move(name)});
    } else if (has_tmp_extension(name)) {
      scan.temporaries.push_back(std::move(name));
    } else if (name == kLastGcName) {
      scan.last_gc = true;
    }
  }
  return scan;
}

void remove_last_gc_marker(const Path& dir) {
  std::string path = platform::display_path(dir / kLastGcName);
  Field fields[] = {{"path", path}};
  log().info(kTarget, "removing stale gc marker", fields);
  // A failure here is only logged; the marker can neither fail the prune nor enter the tally.
  if (auto r = platform::remove_file(dir / kLastGcName); !r)
    log().warn(kTarget, "failed to remove stale gc marker: " + r.error().message(), fields);
}

using Protected = std::unordered_set<std::uint32_t>;

std::expected<void, platform::OsError> protect_current(const Path& dir, Protected& keep) {
  auto current = read_current_link(dir);
  if (!current) {
    // No current link means nothing is protected by it; any other error, such as a current that is
    // a regular file (EINVAL in the tests), aborts the prune before any generation is removed.
    if (current.error().code() == ENOENT) return {};
    return std::unexpected(current.error());
  }
  // Only a target whose generation number can be derived protects anything; otherwise this
  // succeeds with nothing added.
  if (*current)
    if (auto n = generation_of_path(**current)) keep.insert(*n);
  return {};
}

std::expected<void, platform::OsError> protect_marked(const Path& dir, Protected& keep) {
  auto entries = platform::list_dir(dir);
  if (!entries) {
    // The directory may vanish between the scan and this second listing; that counts as having no
    // markers.
    if (entries.error().code() == ENOENT) return {};
    return std::unexpected(entries.error());
  }
  for (const platform::DirEntry& entry : *entries) {
    // Names that are not valid UTF-8 are skipped outright rather than converted lossily as in
    // scan_profile.
    if (!platform::is_valid_utf8(entry.name) || !is_next_marker_name(entry.name)) continue;
    auto target = platform::read_link(dir / entry.name);
    if (!target) {
      int code = target.error().code();
      // ENOENT means the marker went away after the listing, and EINVAL means it is not a symbolic
      // link; both are skipped, while other errors abort pruning.
      if (code == ENOENT || code == EINVAL) continue;
      return std::unexpected(target.error());
    }
    if (auto n = generation_of_path(Path(*target))) keep.insert(*n);
  }
  return {};
}

// A point in time as signed 64-bit seconds and nanoseconds, so that the cut-off arithmetic
// cannot overflow a 32-bit time_t.
struct Instant {
  std::int64_t seconds;
  std::int64_t nanos;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

Instant instant(const struct timespec& t) {
  return {static_cast<std::int64_t>(t.tv_sec), static_cast<std::int64_t>(t.tv_nsec)};
}

// Whether the generation entry is young enough to stay; an entry whose time cannot be read
// stays unless it is something other than a directory (a stray file or dangling link).
bool protected_by_age(const Path& dir, const GenerationEntry& g, Instant cutoff) {
  Path link = dir / g.name;
  auto st = platform::stat_path(link);
  // stat follows links, so a link entry is judged by its target's time. The comparison is strict,
  // so an entry modified exactly at the cut-off is not kept.
  if (st) return instant(st->st_mtim) > cutoff;
  const platform::OsError stat_error = st.error();
  // Falls back to the entry itself: if lstat also fails, or the entry is a directory, it stays; a
  // file or dangling link is logged as stray and pruned.
  auto own = platform::lstat_path(link);
  bool keep = !own || S_ISDIR(own->st_mode);
  std::string generation = std::to_string(g.number);
  std::string path = platform::display_path(link);
  Field fields[] = {{"generation", generation}, {"path", path}, {"stray", keep ? "false" : "true"}};
  log().warn(kTarget, "cannot read generation mtime: " + stat_error.message(), fields);
  return keep;
}

// The generation numbers that stay, and with `keep_days` the entries kept by their age.
struct Kept {
  Protected numbers;
  std::unordered_set<std::string> young;  // entry names
  bool all_young = false;                 // the clock could not be read
  bool contains(const GenerationEntry& g) const {
    // Numbers protect every entry of that number, while young protects only the named entry, so
    // "004-link" can stay by age while "4-link" goes.
    return numbers.contains(g.number) || all_young || young.contains(g.name);
  }
};

// `generations` is sorted by number.
std::expected<Kept, platform::OsError> protected_generations(
    const Path& dir, const std::vector<GenerationEntry>& generations, const GcConfig& config,
    const WallClock& clock) {
  Kept keep;
  if (auto r = protect_current(dir, keep.numbers); !r) return std::unexpected(r.error());
  if (auto r = protect_marked(dir, keep.numbers); !r) return std::unexpected(r.error());
  // Precondition: generations is non-empty, since back() is read. After sorting, the last entry
  // has the highest number and is always kept.
  keep.numbers.insert(generations.back().number);
  keep.numbers.insert(config.protected_generations.begin(), config.protected_generations.end());
  // Counts entries, not numbers, so several names of one number use up several places; clamping to
  // the size keeps the iterator from going before begin().
  std::size_t newest = std::min<std::size_t>(config.keep_generations, generations.size());
  for (auto it = generations.end() - static_cast<std::ptrdiff_t>(newest); it != generations.end();
       ++it)
    keep.numbers.insert(it->number);
  if (config.keep_days) {
    auto now = clock();
    if (!now) {
      log().warn(kTarget, "cannot read the clock; keeping every generation by age: " +
                              now.error()->message());
      // Returning early skips every stat call; contains() then keeps each entry.
      keep.all_young = true;
      return keep;
    }
    Instant cutoff = instant(*now);
    // Widened before multiplying so the product cannot overflow. For example, now 1700000000.25 s
    // with keep_days 7 gives a cut-off of 1699395200.25 s (7 × 86400 = 604800); a huge keep_days
    // gives a negative cut-off, which keeps everything.
    cutoff.seconds -= static_cast<std::int64_t>(*config.keep_days) * kSecondsPerDay;
    for (const GenerationEntry& g : generations)
      if (!keep.contains(g) && protected_by_age(dir, g, cutoff)) keep.young.insert(g.name);
  }
  return keep;
}

// Shared by generation and leftover removals; attempted equals removed plus failed, and only the
// first failure's entry name and error are kept for the message.
struct Tally {
  std::uint32_t removed = 0;
  std::uint32_t attempted = 0;
  std::uint32_t failed = 0;
  std::string first_entry;
  platform::ErrorPtr first_error;

  void count(const std::string& entry, const std::expected<void, platform::OsError>& result) {
    ++attempted;
    if (result) {
      ++removed;
      return;
    }
    // The post-increment tests the count before this failure, so only the first failure is
    // recorded.
    if (failed++ == 0) {
      first_entry = entry;
      first_error = os(result.error());
    }
  }
};

// Uses lstat, so a dangling link counts as present and is removed rather than followed.
bool exists_itself(const Path& p) { return platform::lstat_path(p).has_value(); }

// Renames the generation entry to its temporary name (made durable first) and deletes it there.
// A temporary entry of that name from an earlier interruption is deleted before the rename.
std::expected<void, platform::OsError> remove_generation(const Path& dir, const std::string& name) {
  Path staged = dir / (name + ".tmp");
  // A temporary of this name left by an earlier interrupted run is cleared first so the rename has
  // a free target.
  if (exists_itself(staged))
    if (auto r = platform::remove_path_any(staged); !r) return r;
  // If the rename fails, the generation stays whole under its own name, because nothing has been
  // deleted yet.
  if (auto r = platform::rename_path(dir / name, staged); !r) return r;
  // Syncing the directory makes the rename durable before deletion starts, so a half-deleted tree
  // can only ever appear under the ".tmp" name, which the next run removes as a leftover.
  if (auto r = platform::fsync_path(dir); !r) return r;
  return platform::remove_path_any(staged);
}

// Returns the temporary name the generation went through.
std::string prune_generation(const Path& dir, const GenerationEntry& g, Tally& tally) {
  const std::string& name = g.name;
  std::string generation = std::to_string(g.number);
  std::string path = platform::display_path(dir / name);
  Field fields[] = {{"generation", generation}, {"path", path}};
  log().info(kTarget, "removing old generation", fields);
  auto result = remove_generation(dir, name);
  if (!result)
    log().warn(kTarget, "failed to remove generation: " + result.error().message(), fields);
  tally.count(name, result);
  // Returned whether or not removal succeeded; the caller uses it to keep the leftover pass off
  // this name, which would otherwise count a stale temporary twice.
  return name + ".tmp";
}

void remove_leftover(const Path& dir, const std::string& name, Tally& tally) {
  std::string path = platform::display_path(dir / name);
  Field fields[] = {{"path", path}};
  log().info(kTarget, "removing leftover temp entry", fields);
  auto result = platform::remove_path_any(dir / name);
  if (!result)
    log().warn(kTarget, "failed to remove leftover temp entry: " + result.error().message(),
               fields);
  tally.count(name, result);
}

}  // namespace

std::expected<std::uint32_t, CleanupError> prune_generations(const Path& profile_dir,
                                                             const GcConfig& config,
                                                             const WallClock& clock) {
  // Any stat failure, not only a missing directory, gives 0 with no error.
  if (!platform::stat_path(profile_dir)) return 0;
  auto scan = scan_profile(profile_dir);
  if (!scan) return std::unexpected(CleanupError::cleanup(os(scan.error())));
  // The marker goes before the empty check, so it is removed even when nothing else needs pruning.
  if (scan->last_gc) remove_last_gc_marker(profile_dir);
  // Returning here means an unreadable current cannot fail a profile that has no generations.
  if (scan->generations.empty() && scan->temporaries.empty()) return 0;

  Tally tally;
  std::unordered_set<std::string> staged;  // the pruned generations' temporary names
  if (!scan->generations.empty()) {
    // Puts the newest generation last, which protected_generations relies on, and makes removals
    // run in ascending number order.
    std::sort(scan->generations.begin(), scan->generations.end());
    auto keep = protected_generations(profile_dir, scan->generations, config, clock);
    if (!keep) return std::unexpected(CleanupError::cleanup(os(keep.error())));
    for (const GenerationEntry& g : scan->generations)
      if (!keep->contains(g)) staged.insert(prune_generation(profile_dir, g, tally));
  }
  // Leftovers are removed in directory order after all generations, and go into the same tally.
  for (const std::string& name : scan->temporaries) {
    // A pruned generation's own temporary name went with the generation.
    if (!staged.contains(name)) remove_leftover(profile_dir, name, tally);
  }
  // Partial success still yields an error carrying the counts, e.g. 3 removed of 4 attempted with
  // 1 failed.
  if (tally.failed)
    return std::unexpected(CleanupError::removal_failures(
        tally.removed, tally.attempted, tally.failed, tally.first_entry, tally.first_error));
  return tally.removed;
}

}  // namespace tep_nix
