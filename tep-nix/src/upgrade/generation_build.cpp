#include "tep-nix/src/upgrade/generation_build.hpp"

#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <chrono>

#include "platform/core/text.hpp"
#include "platform/fs/dir.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/logger.hpp"
#include "platform/process/command.hpp"
#include "tep-nix/src/hooks/hooks.hpp"
#include "tep-nix/src/profile/generation_manifest.hpp"
#include "tep-nix/src/profile/generations.hpp"
#include "tep-nix/src/profile/union/union.hpp"

namespace tep_nix {

namespace {

using Kind = ProfileBuildError::Kind;

ProfileBuildError os_error(Kind kind, std::vector<platform::Field> fields, platform::OsError os) {
  return ProfileBuildError(kind, std::move(fields), platform::share(os));
}

constexpr std::string_view kProfileTarget = "tep_nix::profile";

void profile_event(std::string_view message, const std::string& gen_name) {
  platform::log::Field fields[] = {{"gen_name", gen_name}};
  platform::log::text_logger().info(kProfileTarget, message, fields);
}

std::expected<void, ProfileBuildError> create_dir(const std::filesystem::path& dir) {
  if (auto made = platform::create_dir_all(dir, 0777); !made)
    return std::unexpected(os_error(Kind::CreateDir, {platform::display_path(dir)}, made.error()));
  return {};
}

// The tag of a staging name: random, or, while the kernel's random source has not started yet
// (early at boot), the clock mixed with this process's id. A stray writer never outlives the
// boot it was started in, so a tag need only differ from those of this boot.
std::uint64_t staging_tag() {
  std::array<char, sizeof(std::uint64_t)> bytes{};
  if (platform::random_bytes(bytes)) return std::bit_cast<std::uint64_t>(bytes);
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<std::uint64_t>(now) ^ (static_cast<std::uint64_t>(::getpid()) << 40);
}

// Creates the directory this build stages generation `number` in, under a name no other build
// had. A hook's writer that outlives its build (a kill of every process of the program's
// executable takes the hooks' guardians along) goes on writing into its own build's directory,
// which never becomes a generation, and never into this one.
std::expected<std::filesystem::path, ProfileBuildError> create_staging(
    const std::filesystem::path& profile_dir, std::uint32_t number) {
  constexpr int kAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    std::filesystem::path staging = profile_dir / generation_staging_name(number, staging_tag());
    auto made = platform::make_dir(staging, 0777);
    if (made) return staging;
    if (made.error().code() != EEXIST || attempt == kAttempts)
      return std::unexpected(
          os_error(Kind::CreateDir, {platform::display_path(staging)}, made.error()));
  }
}

// Removes what earlier builds left under a staging name (this build's own excepted) without
// following any link in it: a link or a file goes alone, a directory with what it holds. Each
// is renamed to a fresh name first, so that a writer still running in it by its old name cannot
// put an entry back while it goes; one that such a writer removed itself is no error.
std::expected<void, ProfileBuildError> remove_leftovers(const std::filesystem::path& profile_dir,
                                                        const std::filesystem::path& own,
                                                        std::uint32_t number) {
  auto entries = platform::list_dir(profile_dir);
  if (!entries)
    return std::unexpected(ProfileBuildError(Kind::ReadDir, {}, platform::share(entries.error())));
  for (const platform::DirEntry& e : *entries) {
    if (!is_generation_staging_name(e.name) || e.name == own.filename().native()) continue;
    const std::filesystem::path leftover = profile_dir / e.name;
    std::filesystem::path aside = profile_dir / generation_staging_name(number, staging_tag());
    if (!platform::rename_path(leftover, aside)) aside = leftover;
    if (auto removed = platform::remove_path_any(aside);
        !removed && removed.error().code() != ENOENT)
      return std::unexpected(
          os_error(Kind::RemoveDir, {platform::display_path(leftover)}, removed.error()));
  }
  return {};
}

std::expected<void, ProfileBuildError> fill_generation(const std::filesystem::path& tmp,
                                                       const std::vector<PackageRequest>& packages,
                                                       const HookSettings& hooks,
                                                       const Manifest& manifest,
                                                       platform::TreeKeeper& hook_leftovers) {
  if (auto tree = build_generation_tree_task(tmp, packages); !tree) return tree;
  if (auto ran = run_generation_hooks(tmp, hooks.hooks_dir, hooks.hooks_override, hook_leftovers);
      !ran)
    return std::unexpected(ProfileBuildError(Kind::Hooks, {}, platform::share(ran.error())));
  if (auto written = write_generation_manifest(tmp, manifest); !written)
    return std::unexpected(ProfileBuildError(Kind::Manifest, {}, platform::share(written.error())));
  return {};
}

// Makes the generation durable before it takes its name, and the name durable after.
std::expected<void, ProfileBuildError> publish(const std::filesystem::path& profile_dir,
                                               const std::filesystem::path& tmp,
                                               const std::filesystem::path& final_path) {
  auto sync_error = [&](platform::OsError e) {
    return std::unexpected(os_error(Kind::Sync, {platform::display_path(profile_dir)}, e));
  };
  if (auto synced = platform::sync_path(profile_dir); !synced) return sync_error(synced.error());
  if (auto renamed = platform::rename_path(tmp, final_path); !renamed)
    return std::unexpected(os_error(Kind::Rename, {}, renamed.error()));
  if (auto synced = platform::fsync_path(profile_dir); !synced) return sync_error(synced.error());
  return {};
}

}  // namespace

std::expected<GenerationInfo, ProfileBuildError> build_profile_generation(
    const std::filesystem::path& profile_dir, std::uint32_t number,
    const std::vector<PackageRequest>& packages, const HookSettings& hooks) {
  std::string gen_name = generation_link_name(number);
  std::filesystem::path final_path = profile_dir / gen_name;
  if (auto made = create_dir(profile_dir); !made) return std::unexpected(made.error());
  auto staging = create_staging(profile_dir, number);
  if (!staging) return std::unexpected(staging.error());
  const std::filesystem::path& tmp = *staging;
  if (auto removed = remove_leftovers(profile_dir, tmp, number); !removed)
    return std::unexpected(removed.error());
  profile_event("building symlink tree", gen_name);
  Manifest manifest = manifest_from_requests(packages);
  // What the hooks leave running may stay only beside a generation that got its name: a build
  // that stops short ends it here, before its failure is reported.
  platform::TreeKeeper hook_leftovers(hooks.lock_fd);
  if (auto filled = fill_generation(tmp, packages, hooks, manifest, hook_leftovers); !filled)
    return std::unexpected(filled.error());
  if (auto published = publish(profile_dir, tmp, final_path); !published)
    return std::unexpected(published.error());
  hook_leftovers.let_go();
  profile_event("profile generation built successfully", gen_name);
  return GenerationInfo{final_path, number, std::move(manifest)};
}

}  // namespace tep_nix
