/*
 * Applies one change to a profile while holding its lock. It picks a base manifest, resolves the
 * requested, removed and candidate packages against it, and, if anything differs or a base was
 * given, realises and builds a new generation. It then clears the next-boot markers and activates
 * the new generation, stages it for next boot, or leaves it as it is, depending on the mode. When
 * nothing differs, it only clears the markers and reports the generation that `current` points at.
 */
#include "tep-nix/src/upgrade/profile_change.hpp"

#include <utility>

#include "platform/core/text.hpp"
#include "platform/log/logger.hpp"
#include "tep-nix/src/activation/activation.hpp"
#include "tep-nix/src/profile/generation_manifest.hpp"
#include "tep-nix/src/profile/generations.hpp"
#include "tep-nix/src/profile/next_markers.hpp"
#include "tep-nix/src/profile/profile_lock.hpp"

namespace tep_nix {

namespace {

using Kind = UpgradeError::Kind;

// Makes an UpgradeError of the given kind with `e` as its shared cause and an empty second
// argument.
template <class E>
UpgradeError wrap(Kind kind, E e) {
  return UpgradeError(kind, {}, platform::share(std::move(e)));
}

// The given base; else `current`'s manifest; else the newest generation's; else empty.
std::expected<Manifest, UpgradeError> base_manifest(const std::filesystem::path& dir,
                                                    const std::optional<Manifest>& given) {
  if (given) return *given;
  auto current = read_current_generation_manifest(dir);
  if (current) return std::move(*current);
  // Only a missing `current` link falls back to the newest generation; any other read failure
  // stops the change.
  if (current.error().kind() != GenerationError::Kind::CurrentNotFound)
    return std::unexpected(wrap(Kind::ReadManifest, std::move(current.error())));
  platform::log::Field path{"path", current.error().path()};
  platform::log::text_logger().warn("tep_nix::upgrade",
                                    "`current` symlink missing; falling back to latest generation",
                                    std::span(&path, 1));
  auto latest = read_latest_generation_manifest(dir);
  if (!latest) return std::unexpected(wrap(Kind::ReadManifest, std::move(latest.error())));
  // With no generation at all, the latest read yields an empty optional, so a first change starts
  // from an empty manifest.
  return latest->value_or(Manifest{});
}

std::expected<void, UpgradeError> clear_markers(const std::filesystem::path& dir) {
  if (auto cleared = clear_next_markers(dir); !cleared)
    return std::unexpected(wrap(Kind::StageNext, cleared.error()));
  return {};
}

// Activates, stages or leaves the generation just built.
std::expected<void, UpgradeError> apply_mode(const ProfileChangeRequest& request,
                                             const GenerationInfo& built,
                                             const platform::FileLock& lock,
                                             UpgradeProgressSink* sink) {
  // Activate and NoActivate return from inside the switch, so only NextBoot reaches the marker
  // staging below.
  switch (request.mode.kind) {
    case ActivationMode::Kind::Activate: {
      if (sink) sink->phase(Phase::activating);
      // The held profile lock is passed along so that activation runs under the lock this change
      // already took.
      auto done = activate_generation(request.profile_dir, built.path, built.number, &lock);
      if (!done) return std::unexpected(wrap(Kind::Activation, std::move(done.error())));
      return {};
    }
    case ActivationMode::Kind::NoActivate:
      return {};
    case ActivationMode::Kind::NextBoot:
      break;
  }
  auto staged = stage_next_marker(request.profile_dir, built.number, request.mode.firmware_version);
  if (!staged) return std::unexpected(wrap(Kind::StageNext, staged.error()));
  return {};
}

}  // namespace

std::expected<std::optional<GenerationInfo>, UpgradeError> read_current_manifest(
    const std::filesystem::path& profile_dir) {
  auto target = read_current_link(profile_dir);
  if (!target) return std::unexpected(wrap(Kind::ResolveCurrent, target.error()));
  // A profile with no `current` link is not an error and yields no generation.
  if (!*target) return std::nullopt;
  auto number = generation_of_path(**target);
  // A target whose path carries no generation number is reported as MalformedCurrent with its
  // displayed path.
  if (!number)
    return std::unexpected(
        UpgradeError(Kind::MalformedCurrent, {platform::display_path(**target)}));
  auto manifest = read_generation_manifest(**target);
  if (!manifest) return std::unexpected(wrap(Kind::ReadManifest, std::move(manifest.error())));
  return GenerationInfo{**target, *number, std::move(*manifest)};
}

std::expected<ProfileChangeOutcome, UpgradeError> apply_profile_change(
    const ProfileChangeRequest& request, UpgradeProgressSink* sink) {
  const std::filesystem::path& dir = request.profile_dir;
  // The lock lives until the function returns, and its fd is handed to the hooks of the build
  // below.
  auto lock = lock_profile(dir);
  if (!lock) return std::unexpected(wrap(Kind::Lock, std::move(lock.error())));
  auto base = base_manifest(dir, request.base);
  if (!base) return std::unexpected(base.error());
  // Resolving `current` here fails the change early on an unreadable link, even when a base was
  // given; the value itself is unused.
  if (auto current = read_current_link(dir); !current)
    return std::unexpected(wrap(Kind::ResolveCurrent, current.error()));
  auto resolved =
      resolve_manifest_packages(*base, request.candidates, request.requests, request.removals);
  if (!resolved) return std::unexpected(wrap(Kind::Plan, std::move(resolved.error())));

  ProfileChangeOutcome outcome;
  // A given base forces a build even with no differences. Otherwise a plan with zero added,
  // removed and changed packages builds nothing.
  outcome.built = request.base.has_value() || !resolved->added.empty() ||
                  !resolved->removed.empty() || !resolved->changed.empty();
  if (outcome.built) {
    HookSettings hooks = request.hooks;
    hooks.lock_fd = lock->fd();
    auto built = realise_and_build_generation(dir, resolved->packages, hooks, sink);
    if (!built) return std::unexpected(built.error());
    // The markers are cleared only after a successful build and before apply_mode, so a NextBoot
    // stage writes into a cleared set. A failed build leaves them untouched.
    if (auto cleared = clear_markers(dir); !cleared) return std::unexpected(cleared.error());
    if (auto applied = apply_mode(request, *built, *lock, sink); !applied)
      return std::unexpected(applied.error());
    outcome.generation = std::move(*built);
  } else {
    // The markers are cleared even when nothing is built.
    if (auto cleared = clear_markers(dir); !cleared) return std::unexpected(cleared.error());
    auto current = read_current_manifest(dir);
    if (!current) return std::unexpected(current.error());
    outcome.generation = std::move(*current);
  }
  // The changes and the kept packages come from the plan in both branches.
  outcome.changes = {std::move(resolved->added), std::move(resolved->removed),
                     std::move(resolved->changed)};
  outcome.kept = std::move(resolved->kept);
  return outcome;
}

}  // namespace tep_nix
