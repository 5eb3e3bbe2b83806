/*
 * Finds and runs the hook programs of a new generation. run_generation_hooks picks the hooks
 * directory and treats only a missing one as having no hooks. It then has list_hook_executables
 * check every entry and sort them before any hook runs. run_hook starts each hook with the
 * generation path in its environment, ties what it starts to this program through `leftovers`,
 * logs the outcome and maps a failure to a HookError. The run stops at the first hook error and
 * returns it unchanged.
 */
#include "tep-nix/src/hooks/hooks.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "platform/core/text.hpp"
#include "platform/fs/dir.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/event.hpp"
#include "platform/log/logger.hpp"
#include "platform/process/run_error.hpp"
#include "platform/process/runner.hpp"

namespace tep_nix {

namespace {

constexpr std::string_view kLogTarget = "tep_nix::hooks";

// Logs every hook event under the single target kLogTarget.
void event(platform::log::Level level, std::string_view message,
           std::initializer_list<platform::log::Field> fields) {
  platform::log::log_event(level, kLogTarget, message, fields);
}

// Gives a path in the quoted form used in log fields.
std::string shown(const std::filesystem::path& p) {
  return platform::debug_str(platform::display_path(p));
}

// Wraps a listing failure as a HookError of kind ListEntries with no arguments, keeping the
// listing error as its shared cause.
HookError listing_error(HookListError e) {
  return HookError(HookError::Kind::ListEntries, {}, platform::share(std::move(e)));
}

std::expected<void, HookError> run_hook(const HookEntry& hook,
                                        const std::filesystem::path& generation_dir,
                                        platform::TreeKeeper& leftovers) {
  event(platform::log::Level::Info, "executing hook", {{"hook_path", shown(hook.path)}});
  platform::Command command(hook.path.string());
  // What a hook starts must not write into a generation once this program is gone, nor once
  // the build has failed (a later build reuses the temporary name, and the profile lock is
  // then free).
  command.env(std::string(kNewGenerationVariable), generation_dir.string())
      .end_tree_with_parent(leftovers);
  auto run = platform::run_command_captured(command);
  // A failure to start the hook, such as an exec format error, becomes an Execute error that names
  // the hook and keeps the OS error as its cause.
  if (!run)
    return std::unexpected(HookError(HookError::Kind::Execute, {hook.name},
                                     platform::share(platform::os_error_of(run.error()))));
  // The tests show this holds standard error when the hook wrote some and standard output
  // otherwise; it goes into both the log and the error.
  std::string output = platform::captured_run_summary(*run);
  // raw is a POSIX wait status, where zero means exit code 0 and no signal.
  int raw = run->status.raw();
  if (raw == 0) {
    event(platform::log::Level::Debug, "hook completed successfully",
          {{"hook_path", shown(hook.path)}, {"output", output}});
    return {};
  }
  event(platform::log::Level::Warn, "hook failed",
        {{"hook_path", shown(hook.path)}, {"status", run->status.debug()}, {"output", output}});
  // The low seven bits hold the terminating signal. A hook killed by SIGTERM has status 15, so it
  // is reported as signalled with no exit code.
  if ((raw & 0x7f) != 0)
    return std::unexpected(HookError(HookError::Kind::HookSignaled, {hook.name, output}));
  // Otherwise the exit code sits in the second byte: status 768 gives (768 >> 8) & 0xff = 3.
  return std::unexpected(
      HookError(HookError::Kind::HookFailed,
                {hook.name, platform::Field::number((raw >> 8) & 0xff), output}));
}

}  // namespace

std::expected<std::vector<HookEntry>, HookListError> list_hook_executables(
    const std::filesystem::path& dir) {
  auto entries = platform::list_dir(dir);
  if (!entries)
    return std::unexpected(
        HookListError(HookListError::Kind::ReadDir, platform::display_path(dir), entries.error()));
  std::vector<HookEntry> hooks;
  for (const platform::DirEntry& e : *entries) {
    std::filesystem::path path = dir / e.name;
    // The stat follows links. A link to an executable passes, a link to a plain file is refused as
    // not executable, and a dangling link is a Stat error.
    auto st = platform::stat_path(path);
    if (!st)
      return std::unexpected(
          HookListError(HookListError::Kind::Stat, platform::display_path(path), st.error()));
    // Any one of the three execute bits is enough. Directories and dot-files are refused rather
    // than skipped.
    if (!S_ISREG(st->st_mode) || (st->st_mode & 0111) == 0)
      return std::unexpected(
          HookListError(HookListError::Kind::NotExecutable, platform::display_path(path)));
    // Checked after the type, so a bad name on a non-executable entry is reported as not
    // executable.
    if (!platform::is_valid_utf8(e.name))
      return std::unexpected(
          HookListError(HookListError::Kind::NonUtf8Name, platform::display_path(path)));
    hooks.push_back({e.name, std::move(path)});
  }
  // The order is by bytes, not by number: "10-a", "10-b", "2-a", "3-linked".
  std::stable_sort(hooks.begin(), hooks.end(),
                   [](const HookEntry& a, const HookEntry& b) { return a.name < b.name; });
  return hooks;
}

std::expected<void, HookError> run_generation_hooks(
    const std::filesystem::path& generation_dir, const std::filesystem::path& hooks_dir_name,
    const std::optional<std::filesystem::path>& override_dir, platform::TreeKeeper& leftovers) {
  // An override directory is used exactly as given, and hooks_dir_name is then ignored.
  std::filesystem::path dir = override_dir ? *override_dir : generation_dir / hooks_dir_name;
  // Only a directory that is not there means "no hooks": one that cannot be examined may hold
  // hooks that must not be skipped silently.
  auto st = platform::maybe_stat(dir);
  // Any stat failure other than not-found, such as a symbolic-link loop, is reported as a ReadDir
  // listing error.
  if (!st)
    return std::unexpected(listing_error(
        HookListError(HookListError::Kind::ReadDir, platform::display_path(dir), st.error())));
  // A directory that is absent is logged at debug level and counts as success.
  if (!*st) {
    event(platform::log::Level::Debug, "hooks directory does not exist, skipping",
          {{"hooks_dir", shown(dir)}});
    return {};
  }
  // A path that exists but is not a directory fails here, in list_dir, as ReadDir with ENOTDIR.
  auto hooks = list_hook_executables(dir);
  if (!hooks) return std::unexpected(listing_error(hooks.error()));
  if (hooks->empty()) {
    event(platform::log::Level::Debug, "hooks directory is empty, skipping",
          {{"hooks_dir", shown(dir)}});
    return {};
  }
  for (const HookEntry& hook : *hooks)
    if (auto ran = run_hook(hook, generation_dir, leftovers); !ran) return ran;
  return {};
}

}  // namespace tep_nix
