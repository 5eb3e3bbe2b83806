/*
 * Finds generations, runs their activation entrypoints and turns every failure into an
 * ActivationError. activate_generation is the main path. It takes or reuses the profile lock and
 * checks the new entrypoint. It then reads the generation `current` names through
 * check_activation_marker and resolve_current_generation, runs run_activation_entrypoint, and on
 * failure runs the previous generation's entrypoint once. Each run that succeeds is followed by an
 * fsync of the profile directory. resolve_generation_target maps a selector to a generation path,
 * and the anonymous helpers only build errors and log events.
 */
#include "tep-nix/src/activation/activation.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/event.hpp"
#include "platform/log/logger.hpp"
#include "platform/process/run_error.hpp"
#include "platform/process/runner.hpp"
#include "tep-nix/src/profile/generations.hpp"
#include "tep-nix/src/profile/profile_lock.hpp"

namespace tep_nix {

namespace {

// Log target for entrypoint runs and their results; kActivationTarget is used only for the
// quarantined-marker warning.
constexpr std::string_view kProfileTarget = "tep_nix::profile";
constexpr std::string_view kActivationTarget = "tep_nix::activation";

using Kind = ActivationError::Kind;

void event(platform::log::Level level, std::string_view target, std::string_view message,
           std::initializer_list<platform::log::Field> fields) {
  platform::log::log_event(level, target, message, fields);
}

// Paths enter error fields and event fields in this display form rather than as path objects.
std::string shown(const std::filesystem::path& p) { return platform::display_path(p); }

// Builds a variant whose only field is the path, for kinds whose message has one path placeholder
// followed by the cause.
ActivationError with_path(Kind kind, const std::filesystem::path& p,
                          platform::ErrorPtr source = nullptr) {
  return ActivationError(kind, {shown(p)}, std::move(source));
}

// OS errors from reading a link or listing the profile directory become ResolveIo, naming the path
// involved.
ActivationError resolve_io(const std::filesystem::path& p, platform::OsError e) {
  return with_path(Kind::ResolveIo, p, platform::share(std::move(e)));
}

// Maps the step inspect_marker failed at to an error kind: Resolve becomes ResolveIo and Timestamp
// becomes QuarantineTimestamp, each with the marker path. Quarantine leaves the switch and builds
// the Quarantine kind, which carries both the marker and the quarantine name.
ActivationError marker_error(MarkerCheckError e) {
  switch (e.step) {
    case MarkerCheckError::Step::Resolve:
      return with_path(Kind::ResolveIo, e.path, std::move(e.source));
    case MarkerCheckError::Step::Timestamp:
      return with_path(Kind::QuarantineTimestamp, e.path, std::move(e.source));
    case MarkerCheckError::Step::Quarantine:
      break;
  }
  return ActivationError(Kind::Quarantine, {shown(e.path), shown(e.quarantine)},
                         std::move(e.source));
}

// The program that just succeeded normally switched `current`, and whether it synced is its own
// business: the switch is made durable here before anyone is told the activation succeeded.
std::expected<void, ActivationError> sync_after_activation(const std::filesystem::path& dir) {
  if (auto synced = platform::fsync_path(dir); !synced)
    return std::unexpected(with_path(Kind::SyncProfile, dir, platform::share(synced.error())));
  return {};
}

}  // namespace

// Appends the relative kActivationEntrypoint, so "/p/4-link" gives
// "/p/4-link/core/activation/entrypoint".
std::filesystem::path activation_entrypoint(const std::filesystem::path& generation) {
  return generation / kActivationEntrypoint;
}

// Octal 0111 covers the owner, group and other execute bits, and any one of them is enough. A
// failed stat, a directory or a file with no execute bit all give false.
bool is_executable(const std::filesystem::path& path) {
  auto st = platform::stat_path(path);
  return st && S_ISREG(st->st_mode) && (st->st_mode & 0111) != 0;
}

// When either canonical call fails, for example because a path does not exist, neither side is
// resolved and the spellings are compared as given, so a link and its target then count as
// different.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ea, eb;
  auto ca = std::filesystem::canonical(a, ea);
  auto cb = std::filesystem::canonical(b, eb);
  if (!ea && !eb) return ca == cb;
  return a == b;
}

// Checks only that the entrypoint exists, not its execute bit; activate_generation checks that
// before calling. The child's output is captured and logged as a summary, and its raw status
// decides between success and the two failure kinds.
std::expected<void, ActivationError> run_activation_entrypoint(
    const std::filesystem::path& generation, std::uint32_t number,
    const std::optional<std::filesystem::path>& previous) {
  std::filesystem::path entrypoint = activation_entrypoint(generation);
  // An absent entrypoint is EntrypointNotFound and no process is started.
  if (!platform::stat_path(entrypoint))
    return std::unexpected(with_path(Kind::EntrypointNotFound, entrypoint));
  event(platform::log::Level::Info, kProfileTarget, "executing activation entrypoint",
        {{"entrypoint", shown(entrypoint)}});
  platform::Command command(entrypoint.string());
  // PROFILE_OLD_GENERATION is set even without a previous generation, to the empty string.
  command.env("PROFILE_NEW_GENERATION", generation.string())
      .env("PROFILE_OLD_GENERATION", previous ? previous->string() : std::string())
      .env("ACTIVATION_HAS_PROFILE_LOCK", "1");
  auto run = platform::run_command_captured(command);
  // Failing to start or wait for the program is EntrypointExecute with the OS error, distinct from
  // the program running and exiting non-zero.
  if (!run)
    return std::unexpected(with_path(Kind::EntrypointExecute, entrypoint,
                                     platform::share(platform::os_error_of(run.error()))));
  std::string output = platform::captured_run_summary(*run);
  int raw = run->status.raw();
  // Only a raw status of 0 is success; this is the one place the generation number is used, in the
  // log event.
  if (raw == 0) {
    event(platform::log::Level::Debug, kProfileTarget,
          "activation entrypoint completed successfully",
          {{"entrypoint", shown(entrypoint)}, {"output", output}});
    event(platform::log::Level::Info, kProfileTarget, "activated profile generation",
          {{"generation", std::to_string(number)}, {"path", shown(generation)}});
    return {};
  }
  event(platform::log::Level::Warn, kProfileTarget, "activation entrypoint failed",
        {{"entrypoint", shown(entrypoint)}, {"status", run->status.debug()}, {"output", output}});
  // The status is read in the POSIX wait-status layout: nonzero low seven bits mean the program
  // was killed by a signal, otherwise bits 8 to 15 are the exit code. Raw 0x0200 thus gives
  // EntrypointFailed with exit code 2, and raw 9 gives EntrypointSignaled.
  if ((raw & 0x7f) != 0)
    return std::unexpected(ActivationError(Kind::EntrypointSignaled, {shown(entrypoint), output}));
  return std::unexpected(
      ActivationError(Kind::EntrypointFailed,
                      {shown(entrypoint), platform::Field::number((raw >> 8) & 0xff), output}));
}

std::expected<void, ActivationError> activate_generation(const std::filesystem::path& profile_dir,
                                                         const std::filesystem::path& generation,
                                                         std::uint32_t number,
                                                         const platform::FileLock* held) {
  // When the caller passes no lock, the one taken here stays alive in `own` until return, so it
  // spans the check, both entrypoint runs and the syncs.
  std::optional<platform::FileLock> own;
  if (held == nullptr) {
    auto lock = lock_profile(profile_dir);
    if (!lock)
      return std::unexpected(
          ActivationError(Kind::Lock, {}, platform::share(std::move(lock.error()))));
    own.emplace(std::move(*lock));
  }
  // The execute bit is checked before `current` is read, so a missing or non-executable entrypoint
  // fails with nothing run and nothing reverted.
  if (!is_executable(activation_entrypoint(generation)))
    return std::unexpected(with_path(Kind::EntrypointNotFound, activation_entrypoint(generation)));
  auto previous = resolve_current_generation(profile_dir);
  if (!previous) return std::unexpected(previous.error());
  // Activating the generation that is already current clears `previous`: the entrypoint sees an
  // empty PROFILE_OLD_GENERATION and a failure has nothing to revert to.
  if (*previous && same_path(**previous, generation)) previous->reset();

  auto ran = run_activation_entrypoint(generation, number, *previous);
  // After a successful run the result is the sync's, so SyncProfile can be returned although the
  // entrypoint already ran.
  if (ran) return sync_after_activation(profile_dir);
  // With no previous generation the original error is returned unchanged.
  if (!*previous) return ran;
  const std::filesystem::path& back = **previous;
  // The revert needs the previous generation's number; a path generation_of_path cannot map gives
  // RevertFailed wrapping a NoGeneration error, and nothing is run.
  auto back_number = generation_of_path(back);
  if (!back_number)
    return std::unexpected(
        ActivationError::revert_failed(ran.error(), with_path(Kind::NoGeneration, back)));
  // Exactly one attempt: a failing revert is reported, never reverted in turn.
  auto reverted = run_activation_entrypoint(back, *back_number, generation);
  // The roles are swapped for the revert: the generation that just failed is passed as the old
  // one. A revert that ran but whose sync failed still counts as a failed revert.
  if (reverted) reverted = sync_after_activation(profile_dir);
  if (!reverted)
    return std::unexpected(ActivationError::revert_failed(ran.error(), reverted.error()));
  // Even a successful revert is an error for the caller: RevertedAfterFailure with the number
  // returned to, such as 3 when `current` named generation 3.
  return std::unexpected(ActivationError::reverted_after_failure(ran.error(), *back_number));
}

// inspect_marker does the work, including moving a non-link aside; its failure is mapped by
// marker_error and a quarantine is logged as a warning. Only a link gives true; an absent marker
// and a quarantined one both give false.
std::expected<bool, ActivationError> check_activation_marker(
    const std::filesystem::path& profile_dir, std::string_view name, const WallClock& clock) {
  auto checked = inspect_marker(profile_dir, name, clock);
  if (!checked) return std::unexpected(marker_error(std::move(checked.error())));
  if (checked->status == MarkerCheck::Status::Quarantined)
    event(platform::log::Level::Warn, kActivationTarget, "quarantined invalid activation marker",
          {{"marker", shown(profile_dir / name)}, {"quarantine", shown(checked->quarantine)}});
  return checked->status == MarkerCheck::Status::Link;
}

std::expected<std::optional<std::filesystem::path>, ActivationError> resolve_current_generation(
    const std::filesystem::path& profile_dir) {
  // The marker check runs first, so a `current` that is not a symbolic link is quarantined instead
  // of being read.
  auto present = check_activation_marker(profile_dir, kCurrentLinkName);
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::nullopt;
  std::filesystem::path link = profile_dir / kCurrentLinkName;
  auto text = platform::read_link(link);
  if (!text) {
    // ENOENT here means the link is gone by the time it is read, which counts as no current; other
    // read errors are ResolveIo.
    if (text.error().code() == ENOENT) return std::nullopt;
    return std::unexpected(resolve_io(link, text.error()));
  }
  // The link text is resolved against the profile directory; a target that is missing or not a
  // directory is reported as no current, not as an error.
  std::filesystem::path target = resolve_link_target(profile_dir, *text);
  if (auto st = platform::stat_path(target); !st || !S_ISDIR(st->st_mode)) return std::nullopt;
  return target;
}

// Current falls back to the latest generation and can give nullopt. Latest turns "none" into
// NoGeneration. Number accepts only an existing directory at the numbered link. Next reads the
// named marker link.
std::expected<std::optional<std::filesystem::path>, ActivationError> resolve_generation_target(
    const std::filesystem::path& profile_dir, const GenerationSelector& selector,
    std::optional<std::string_view> marker_name) {
  using SK = GenerationSelector::Kind;
  switch (selector.kind) {
    case SK::Current: {
      auto current = resolve_current_generation(profile_dir);
      // An error and a found `current` are both returned as they are; only the case of no usable
      // current reaches the fallback.
      if (!current || *current) return current;
      auto latest = find_latest_generation(profile_dir);
      if (!latest) return std::unexpected(resolve_io(profile_dir, latest.error()));
      // A nullopt from find_latest_generation passes through here, the one way the result can be
      // empty.
      return *latest;
    }
    case SK::Latest: {
      auto latest = find_latest_generation(profile_dir);
      if (!latest) return std::unexpected(resolve_io(profile_dir, latest.error()));
      if (!*latest) return std::unexpected(with_path(Kind::NoGeneration, profile_dir));
      return *latest;
    }
    case SK::Number: {
      // A numbered generation that is missing or not a directory reports NoGeneration with the
      // profile directory, not the numbered path.
      std::filesystem::path p = profile_dir / generation_link_name(selector.number);
      if (auto st = platform::stat_path(p); !st || !S_ISDIR(st->st_mode))
        return std::unexpected(with_path(Kind::NoGeneration, profile_dir));
      return p;
    }
    case SK::Next:
      break;
  }
  // Only Next reaches this point; calling it without a marker name is a programming error and is
  // thrown rather than returned.
  if (!marker_name) throw std::logic_error("BUG: Next resolved without a marker");
  std::filesystem::path marker = profile_dir / *marker_name;
  auto text = platform::read_link(marker);
  // Unlike a missing `current`, a missing Next marker is an error (ResolveIo carrying the OS
  // error), and its target is returned without checking that it exists.
  if (!text) return std::unexpected(resolve_io(marker, text.error()));
  return resolve_link_target(profile_dir, *text);
}

}  // namespace tep_nix
