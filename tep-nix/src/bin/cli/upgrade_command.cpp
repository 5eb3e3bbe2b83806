/*
 * Runs the upgrade command. mode_of picks the activation mode from the flags, and source_options
 * copies the command's source settings into the resolution stage. run_upgrade then makes the
 * profile directory, resolves the base generation and applies the change while a progress printer
 * reports on it. Results reach the user as the change report, a stderr warning for held-back
 * packages, and an escaped generation path returned for stdout.
 */
#include "tep-nix/src/bin/cli/upgrade_command.hpp"

#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"
#include "tep-nix/src/bin/cli/change_report.hpp"
#include "tep-nix/src/bin/cli/profile_commands.hpp"
#include "tep-nix/src/bin/cli/progress/printer.hpp"
#include "tep-nix/src/index/upgrade_sources.hpp"
#include "tep-nix/src/profile/profile_lock.hpp"
#include "tep-nix/src/upgrade/profile_change.hpp"

namespace tep_nix::cli {

namespace {

template <class E>
std::unexpected<platform::ErrorPtr> failure(E e) {
  return std::unexpected(platform::share(std::move(e)));
}

// The command line makes --next-boot require --firmware; arriving without it is our own fault.
ActivationMode mode_of(const Upgrade& c) {
  if (c.next_boot) {
    if (!c.firmware) throw std::logic_error("BUG: --next-boot without --firmware");
    return ActivationMode::next_boot(*c.firmware);
  }
  return c.common.no_activate ? ActivationMode::no_activate() : ActivationMode::activate();
}

UpgradeSourceOptions source_options(const Upgrade& c) {
  UpgradeSourceOptions o;
  o.servers_config = c.servers_config;
  o.default_servers_config = c.default_servers_config;
  o.index = c.indexes;
  o.only_indexes = c.only_indexes;
  o.firmware = c.firmware;
  o.install = c.install;
  o.install_from = c.install_from;
  return o;
}

}  // namespace

platform::Result<std::optional<std::string>> run_upgrade(const Upgrade& c, bool json) {
  // Computed first, so the --next-boot check runs before any resolution or change to the profile
  // directory.
  ActivationMode mode = mode_of(c);
  auto resolution = resolve_upgrade_sources(source_options(c));
  if (!resolution) return std::unexpected(resolution.error());
  if (auto made = make_profile_dir(c.common.profile_dir); !made)
    return failure(made.error());
  // Resolved only after the profile directory exists, since the selector is looked up in it.
  auto base = resolve_generation_selector(c.common.profile_dir, c.base);
  if (!base) return failure(std::move(base.error()));
  ProgressPrinter printer(json);
  // candidates is passed as a pointer into resolution, which lives until this call returns.
  // requests is moved out of it.
  auto outcome = apply_profile_change({.profile_dir = c.common.profile_dir,
                                       .base = std::move(*base),
                                       .candidates = &resolution->candidates,
                                       .requests = std::move(resolution->requests),
                                       .hooks = {c.common.hooks_dir, c.common.hooks_override_path},
                                       .mode = std::move(mode)},
                                      &printer);
  if (!outcome) return failure(std::move(outcome.error()));
  report_profile_change(outcome->changes);
  // A warning for people: a failed write must not undo the change that already happened.
  if (!outcome->kept.empty())
    (void)platform::write_all(STDERR_FILENO, kept_packages_warning(outcome->kept));
  // No path line when nothing was built or no generation came back. The caller then has nothing to
  // print on stdout.
  if (!outcome->built || !outcome->generation) return std::optional<std::string>();
  // The path is escaped and ends in a newline, ready for stdout as it is.
  return platform::escape_value(outcome->generation->path.native()) + "\n";
}

}  // namespace tep_nix::cli
