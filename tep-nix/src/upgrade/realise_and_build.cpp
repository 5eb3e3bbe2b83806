#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <limits>
#include <string>

#include "platform/core/text.hpp"
#include "platform/fs/dir.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/event.hpp"
#include "platform/log/logger.hpp"
#include "tep-nix/src/profile/generation_manifest.hpp"
#include "tep-nix/src/profile/generations.hpp"
#include "tep-nix/src/store/check/check_record.hpp"
#include "tep-nix/src/store/store_paths.hpp"
#include "tep-nix/src/upgrade/generation_build.hpp"

namespace tep_nix {

namespace {

constexpr std::string_view kUpgradeTarget = "tep_nix::upgrade";

void upgrade_event(platform::log::Level level, std::string_view message,
                   std::initializer_list<platform::log::Field> fields) {
  platform::log::log_event(level, kUpgradeTarget, message, fields);
}

UpgradeError store_paths_error(RealiseError e) {
  return UpgradeError(UpgradeError::Kind::StorePaths, {}, platform::share(std::move(e)));
}

UpgradeError build_profile_error(ProfileBuildError e) {
  return UpgradeError(UpgradeError::Kind::BuildProfile, {}, platform::share(std::move(e)));
}

void phase(UpgradeProgressSink* sink, Phase p) {
  if (sink) sink->phase(p);
}

std::expected<std::uint64_t, platform::OsError> free_store_bytes(
    const std::filesystem::path& profile_dir) {
  if (profile_dir.native().find('\0') != std::string::npos)
    return std::unexpected(platform::OsError(EINVAL));
  auto vfs = platform::stat_file_system(profile_dir);
  if (!vfs) return std::unexpected(vfs.error());
  return static_cast<std::uint64_t>(vfs->f_bavail) * static_cast<std::uint64_t>(vfs->f_frsize);
}

// Refuses a plan that would not fit; a store whose free space cannot be measured is not refused.
std::expected<void, UpgradeError> check_free_space(const std::filesystem::path& profile_dir,
                                                   std::uint64_t unpacked) {
  auto free = free_store_bytes(profile_dir);
  if (!free) {
    upgrade_event(platform::log::Level::Warn, "cannot measure free store space; continuing",
                  {{"error", free.error().message()}});
    return {};
  }
  if (plan_fits(*free, unpacked)) return {};
  std::uint64_t required = required_free_bytes(unpacked);
  upgrade_event(platform::log::Level::Error, "not enough space in the store; refusing the plan",
                {{"free_bytes", std::to_string(*free)},
                 {"required_bytes", std::to_string(required)},
                 {"unpacked_bytes", std::to_string(unpacked)}});
  return std::unexpected(UpgradeError::not_enough_space(*free, required, unpacked));
}

// Only a plan that cannot be fetched at all ends the change; a sizing that fails or takes too
// long leaves the decision to the realise.
std::expected<void, UpgradeError> size_plan(const std::filesystem::path& profile_dir,
                                            const std::vector<PackageRequest>& packages,
                                            std::chrono::milliseconds limit) {
  auto estimate = estimate_realise(packages, limit);
  if (!estimate) {
    if (estimate.error().kind() == RealiseError::Kind::UnsubstitutablePaths)
      return std::unexpected(store_paths_error(estimate.error()));
    upgrade_event(platform::log::Level::Warn, "cannot size the plan; leaving the realise to decide",
                  {{"error", estimate.error().message()}});
    return {};
  }
  if (!*estimate) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    upgrade_event(platform::log::Level::Warn,
                  "sizing the plan timed out; leaving the realise to decide",
                  {{"timeout_secs", std::to_string(secs)}});
    return {};
  }
  return check_free_space(profile_dir, (*estimate)->unpacked_bytes);
}

// The store paths that the manifests of the profile's generations name, sorted, each once. Each
// generation's build synced what its realise unpacked. A generation whose manifest cannot be
// read names none: its paths are verified again rather than trusted.
std::vector<std::string> held_store_paths(const std::filesystem::path& profile_dir) {
  std::vector<std::string> held;
  auto entries = platform::list_dir(profile_dir);
  if (!entries) return held;
  for (const platform::DirEntry& e : *entries) {
    if (!platform::is_valid_utf8(e.name) || !parse_generation_link_name(e.name)) continue;
    auto manifest = read_generation_manifest(profile_dir / e.name);
    if (!manifest) continue;
    for (const auto& entry : manifest->packages) held.push_back(entry.second.store_path);
  }
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  return held;
}

RealiseError record_error(platform::ErrorPtr e) {
  return RealiseError(RealiseError::Kind::CheckRecord, {}, std::move(e));
}

std::vector<std::string> sorted_union(const std::vector<std::string>& a,
                                      const std::vector<std::string>& b) {
  std::vector<std::string> out;
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

std::vector<std::string> sorted_difference(const std::vector<std::string>& a,
                                           const std::vector<std::string>& b) {
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// Makes the closure of the new generation whole before it is built on. A path whose directory is
// gone, or a package whose path no longer leads to a directory, is fetched again whatever holds
// it: `e2fsck -y` at boot removes a damaged directory of any path. The contents are hashed only
// for the paths that no generation holds yet: a power cut after an earlier realise can have left
// them registered with empty files, while each generation's build synced what its realise
// unpacked. Where the store's check record says that contents may have changed behind the Nix
// tools since (a repair of the file system at boot, a repair of paths that was not followed by
// the store's sync), every path the generations hold is hashed too. A repair is announced by the
// record before it starts; the store is synced after the repairs as after a realise, and only
// then is the record removed.
std::expected<void, RealiseError> verify_store_paths(const std::filesystem::path& profile_dir,
                                                     const std::vector<PackageRequest>& packages) {
  StorePathSet wanted = collect_store_path_set(packages);
  if (wanted.empty()) return {};
  auto closure = query_closure(wanted);
  if (!closure) return std::unexpected(closure.error());
  std::filesystem::path nix_dir = nix_dir_of(wanted.front());
  auto recorded = check_record_present(nix_dir);
  if (!recorded) return std::unexpected(record_error(recorded.error()));
  std::vector<std::string> held = held_store_paths(profile_dir);
  std::vector<std::string> looked_at = *closure, hashed;
  if (*recorded) {
    upgrade_event(platform::log::Level::Warn,
                  "store contents may have changed behind the Nix tools; verifying every path "
                  "the generations hold",
                  {{"record", platform::display_path(check_record_path(nix_dir))}});
    auto held_closure = query_closure(held);
    if (!held_closure) return std::unexpected(held_closure.error());
    looked_at = sorted_union(looked_at, *held_closure);
    hashed = looked_at;
  } else if (sorted_difference(wanted, held).empty()) {
    // Nothing new: the closure of held paths is held.
  } else {
    // Paths that are no longer valid make the query fail: then nothing counts as held.
    auto held_closure = query_closure(held);
    if (!held_closure) held_closure.emplace();
    hashed = sorted_difference(*closure, *held_closure);
  }
  std::vector<std::string> damaged = find_missing_paths(looked_at, wanted);
  // A missing path is not given to the tool, which would stop at it and leave the rest
  // unchecked.
  auto modified = find_modified_paths(sorted_difference(hashed, damaged));
  if (!modified) return std::unexpected(modified.error());
  damaged = sorted_union(damaged, *modified);
  if (!damaged.empty() && !*recorded) {
    if (auto left = leave_check_record(nix_dir, "nix-store --repair-path of damaged paths"); !left)
      return std::unexpected(record_error(left.error()));
  }
  for (const std::string& path : damaged) {
    upgrade_event(platform::log::Level::Warn, "store path contents damaged; repairing",
                  {{"path", path}});
    if (auto repaired = repair_store_path(path); !repaired) return repaired;
  }
  if (!damaged.empty())
    if (auto synced = sync_store(damaged.front()); !synced) return synced;
  if (!damaged.empty() || *recorded)
    if (auto removed = remove_check_record(nix_dir); !removed)
      return std::unexpected(record_error(removed.error()));
  return {};
}

}  // namespace

std::uint64_t required_free_bytes(std::uint64_t unpacked) {
  std::uint64_t headroom = unpacked / 10;
  if (unpacked > std::numeric_limits<std::uint64_t>::max() - headroom)
    return std::numeric_limits<std::uint64_t>::max();
  return unpacked + headroom;
}

bool plan_fits(std::uint64_t free, std::uint64_t unpacked) {
  return free >= required_free_bytes(unpacked);
}

std::expected<GenerationInfo, UpgradeError> realise_and_build_generation(
    const std::filesystem::path& profile_dir, const std::vector<PackageRequest>& packages,
    const HookSettings& hooks, UpgradeProgressSink* sink, std::chrono::milliseconds sizing_limit) {
  if (auto sized = size_plan(profile_dir, packages, sizing_limit); !sized)
    return std::unexpected(sized.error());
  phase(sink, Phase::realizing);
  if (auto realised = realise_store_paths(packages, sink); !realised)
    return std::unexpected(store_paths_error(realised.error()));
  phase(sink, Phase::verifying);
  if (auto checked = check_store_paths(packages); !checked)
    return std::unexpected(store_paths_error(checked.error()));
  if (auto verified = verify_store_paths(profile_dir, packages); !verified)
    return std::unexpected(store_paths_error(verified.error()));
  phase(sink, Phase::building);
  auto number = next_generation_number(profile_dir);
  if (!number) return std::unexpected(build_profile_error(number.error()));
  auto built = build_profile_generation(profile_dir, *number, packages, hooks);
  if (!built) return std::unexpected(build_profile_error(built.error()));
  return std::move(*built);
}

}  // namespace tep_nix
