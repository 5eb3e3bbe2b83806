// The `activate` command: pick a generation (optionally the one staged for this firmware
// version's next boot), activate it under the profile lock, consume the marker it came from.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/logger.hpp"
#include "tep-nix/src/activation/activation.hpp"
#include "tep-nix/src/index/upgrade_sources.hpp"
#include "tep-nix/src/profile/generations.hpp"
#include "tep-nix/src/profile/next_markers.hpp"
#include "tep-nix/src/profile/profile_lock.hpp"

namespace tep_nix {

namespace {

constexpr std::string_view kActivationTarget = "tep_nix::activation";
using Kind = ActivationError::Kind;

// The command's own lines: on standard error, never in the structured log.
void say(const std::string& line) {
  (void)platform::write_all(STDERR_FILENO, "activate: " + line + "\n");
}

ActivationError at(Kind kind, const std::filesystem::path& p, platform::ErrorPtr source = nullptr) {
  return ActivationError(kind, {platform::display_path(p)}, std::move(source));
}

// The version whose staged marker counts; nullopt when there is none to go by. Without a
// readable file the command goes on without a version; a file that is there but is none to
// read (a device, a FIFO, one too large) is the caller's mistake and ends the command.
std::expected<std::optional<std::string>, ActivationError> running_version(
    const std::filesystem::path& file) {
  auto version = read_firmware_version(file);
  if (!version) {
    if (refused_local_file(*version.error()))
      return std::unexpected(ActivationError(Kind::VersionFile, {}, version.error()));
    say("cannot read ORV version: " + platform::render_colon_chain(*version.error()));
    return std::nullopt;
  }
  if (version->empty()) return std::nullopt;
  return std::move(*version);
}

// Narrows Next to Current when its marker is missing, quarantined or dangling, or when the
// version names no marker at all.
std::expected<GenerationSelector, ActivationError> settle_next(const std::filesystem::path& dir,
                                                               const std::string& version,
                                                               const std::string& marker) {
  if (auto kept = remove_next_markers(dir, marker); !kept)
    return std::unexpected(at(Kind::ResolveIo, dir, platform::share(kept.error())));
  if (!names_a_marker(version)) return GenerationSelector::current();
  auto present = check_activation_marker(dir, marker);
  if (!present) return std::unexpected(present.error());
  if (!*present) return GenerationSelector::current();
  std::filesystem::path path = dir / marker;
  auto target = platform::stat_path(path);
  if (target) return GenerationSelector::next();
  if (target.error().code() != ENOENT)
    return std::unexpected(at(Kind::ResolveIo, dir, platform::share(target.error())));
  if (auto own = platform::lstat_path(path); own && S_ISLNK(own->st_mode))
    platform::log::text_logger().warn(kActivationTarget,
                                      "staged next generation " + platform::display_path(path) +
                                          " is dangling; falling back to current");
  return GenerationSelector::current();
}

struct Chosen {
  std::filesystem::path path;
  std::uint32_t number;
};

// Current falls back silently to the newest generation when `current`'s has no entrypoint.
std::expected<Chosen, ActivationError> activatable(const std::filesystem::path& dir,
                                                   const GenerationSelector& selector,
                                                   const std::filesystem::path& target) {
  // The profile directory may well hold generations: the error names the path that is not one.
  auto number = generation_of_path(target);
  if (!number) return std::unexpected(at(Kind::NoGeneration, target));
  if (is_executable(activation_entrypoint(target))) return Chosen{target, *number};
  if (selector.kind != GenerationSelector::Kind::Current)
    return std::unexpected(at(Kind::EntrypointNotFound, activation_entrypoint(target)));
  auto latest = find_latest_generation(dir);
  if (!latest) return std::unexpected(at(Kind::ResolveIo, dir, platform::share(latest.error())));
  if (!*latest) return std::unexpected(at(Kind::EntrypointNotFound, activation_entrypoint(target)));
  const std::filesystem::path& newest = **latest;
  if (same_path(target, newest))
    return std::unexpected(at(Kind::EntrypointNotFound, activation_entrypoint(newest)));
  auto newest_number = generation_of_path(newest);
  if (!newest_number) return std::unexpected(at(Kind::NoGeneration, newest));
  if (!is_executable(activation_entrypoint(newest)))
    return std::unexpected(at(Kind::EntrypointNotFound, activation_entrypoint(newest)));
  return Chosen{newest, *newest_number};
}

}  // namespace

std::expected<void, ActivationError> run_activate_command(const ActivateOptions& options) {
  const std::filesystem::path& dir = options.profile_dir;
  GenerationSelector selector = options.generation.value_or(GenerationSelector::current());
  std::optional<std::string> version;
  if (selector.kind == GenerationSelector::Kind::Next) {
    auto running = running_version(options.orv_version_file);
    if (!running) return std::unexpected(running.error());
    version = std::move(*running);
  }

  auto locked = lock_profile(dir);
  if (!locked)
    return std::unexpected(
        ActivationError(Kind::Lock, {}, platform::share(std::move(locked.error()))));
  std::optional<platform::FileLock> lock(std::move(*locked));

  std::string marker;
  if (selector.kind == GenerationSelector::Kind::Next) {
    if (!version) {
      platform::log::text_logger().warn(kActivationTarget,
                                        "ORV version unknown; ignoring any staged next generation");
      selector = GenerationSelector::current();
    } else {
      marker = next_marker_name(*version);
      auto settled = settle_next(dir, *version, marker);
      if (!settled) return std::unexpected(settled.error());
      selector = *settled;
    }
  }

  auto target = resolve_generation_target(
      dir, selector, marker.empty() ? std::nullopt : std::optional<std::string_view>(marker));
  if (!target) return std::unexpected(target.error());
  if (!*target) {
    say("no current profile and no generation links, skipping activation");
    return {};
  }
  auto chosen = activatable(dir, selector, **target);
  if (!chosen) return std::unexpected(chosen.error());
  if (auto done = activate_generation(dir, chosen->path, chosen->number, &*lock); !done)
    return done;
  if (selector.kind == GenerationSelector::Kind::Next)
    if (auto consumed = consume_next_marker(dir, *version); !consumed)
      return std::unexpected(
          at(Kind::ConsumeMarker, dir / marker, platform::share(consumed.error())));
  lock.reset();
  say("activated generation " + std::to_string(chosen->number) + " at " +
      platform::escape_value(platform::display_path(chosen->path)));
  return {};
}

}  // namespace tep_nix
