#include "tep-nix/src/upgrade/generation_build.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/core/text.hpp"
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

// Removes a leftover of an earlier build under the temporary name without following any link
// in it: a link (dangling or not) or a file goes alone, a directory with what it holds.
std::expected<void, ProfileBuildError> remove_leftover(const std::filesystem::path& tmp) {
  if (!platform::lstat_path(tmp)) return {};
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
  if (ec)
    return std::unexpected(
        os_error(Kind::RemoveDir, {platform::display_path(tmp)}, platform::OsError(ec.value())));
  return {};
}

std::expected<void, ProfileBuildError> create_dir(const std::filesystem::path& dir) {
  if (auto made = platform::create_dir_all(dir, 0777); !made)
    return std::unexpected(os_error(Kind::CreateDir, {platform::display_path(dir)}, made.error()));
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
  std::filesystem::path tmp = profile_dir / (gen_name + ".tmp");
  if (auto made = create_dir(profile_dir); !made) return std::unexpected(made.error());
  if (auto removed = remove_leftover(tmp); !removed) return std::unexpected(removed.error());
  if (auto made = create_dir(tmp); !made) return std::unexpected(made.error());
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
