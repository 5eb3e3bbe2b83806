/*
 * Turns a parsed Cli into work: run_command visits the Commands variant and calls the run overload
 * for the alternative held, passing the JSON progress flag only to overloads that accept one. Each
 * overload forwards to its service, then writes the service's result text to stdout through
 * print_stdout, so output appears only after the work succeeded. Overloads returning Result<int>
 * choose the exit status themselves; the others map success to 0. Errors from the services are
 * passed up unchanged.
 */
#include "tep-nix/src/bin/cli/dispatch.hpp"

#include <unistd.h>

#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"
#include "tep-nix/src/bin/cli/progress/printer.hpp"
#include "tep-nix/src/activation/activation.hpp"
#include "tep-nix/src/bin/cli/list_packages.hpp"
#include "tep-nix/src/bin/cli/profile_commands.hpp"
#include "tep-nix/src/bin/cli/servers_commands.hpp"
#include "tep-nix/src/bin/cli/sign_command.hpp"
#include "tep-nix/src/bin/cli/upgrade_command.hpp"
#include "tep-nix/src/gc/gc_command.hpp"
#include "tep-nix/src/init/run_init.hpp"
#include "tep-nix/src/mount/bind_mount.hpp"
#include "tep-nix/src/partition/prepare.hpp"
#include "tep-nix/src/store/promoted_store.hpp"

namespace tep_nix::cli {

namespace {

// Results for scripts: written once, after the command's work succeeded. A result that does not
// reach stdout (a full disk, a closed pipe) fails the command, so that no script takes a missing
// line for success.
platform::Result<void> print_stdout(std::string_view text) {
  // A failed write becomes an OsError wrapped with the "writing to stdout" context, so the command
  // ends with an error instead of status 0.
  if (auto w = platform::write_all(STDOUT_FILENO, text); !w) {
    return std::unexpected(
        platform::context("writing to stdout", platform::share(platform::OsError(w.error()))));
  }
  return {};
}

platform::Result<void> run(const RegisterServer& c) {
  // Both set or both unset makes the two has_value() results equal; this is treated as a bug (an
  // exception) rather than as a user error.
  if (c.feed_url.has_value() == c.index_url.has_value()) {
    throw std::logic_error("BUG: register-server needs exactly one of --feed-url and --index-url");
  }
  ServerSource source = c.feed_url ? ServerSource{ServerSource::Kind::Feed, *c.feed_url}
                                   : ServerSource{ServerSource::Kind::Index, *c.index_url};
  // The default servers config path is derived here with no override, unlike clear-servers, which
  // passes its --default-servers-config; nothing is printed on success.
  return register_server(c, source, default_servers_config_path(c.servers_config, std::nullopt));
}

platform::Result<void> run(const ClearServers& c) {
  auto line = clear_servers(
      c.servers_config, default_servers_config_path(c.servers_config, c.default_servers_config));
  if (!line) return std::unexpected(line.error());
  // The line from clear_servers is printed as returned, while sign-init-tarball appends its own
  // newline.
  return print_stdout(*line);
}

platform::Result<void> run(const SignInitTarball& c) {
  auto line = sign_init_tarball(c.secret_key, c.tarball);
  if (!line) return std::unexpected(line.error());
  return print_stdout(*line + "\n");
}

// Progress goes to the printer, warnings to the log; nothing is written here.
platform::Result<void> run(const Gc& c, bool json) {
  // The printer lives only for this call and is lent to run_gc_command by pointer.
  ProgressPrinter printer(json);
  return run_gc_command({.gc_config = c.gc_config,
                         .profile_dir = c.profile_dir,
                         .keep_generations = c.keep_generations,
                         .keep_days = c.keep_days,
                         .protected_generations = c.protected_generations},
                        &printer);
}

// The same file: device and inode equal, links followed; false when either cannot be looked at.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto sa = platform::stat_path(a);
  auto sb = platform::stat_path(b);
  // Both stats must succeed; for example, a missing Nix directory gives false, so is-initialized
  // returns 3.
  return sa && sb && sa->st_dev == sb->st_dev && sa->st_ino == sb->st_ino;
}

platform::Result<void> run(const PrepareDataPartition& c) {
  return prepare_data_partition(c.data_partition, c.data_dir);
}

// Results of the check, not errors: 1 without a store (silent), 3 when the store is there but
// something else is mounted at the Nix directory.
platform::Result<int> run(const IsInitialized& c) {
  // The store check comes first, so a missing store ends with 1 and writes nothing.
  if (!promoted_store_exists(c.data_dir)) return 1;
  auto store = c.data_dir / "nix";
  if (!same_file(store, c.nix_dir)) {
    auto shown = [](const std::filesystem::path& p) {
      return platform::escape_value(platform::display_path(p));
    };
    (void)platform::write_all(STDERR_FILENO, "store present at " + shown(store) +
                                                 " but not mounted at " + shown(c.nix_dir) + "\n");
    return 3;
  }
  return 0;
}

platform::Result<int> run(const Mount& c) {
  auto outcome = bind_mount_store(c.source, c.target);
  if (!outcome) return std::unexpected(outcome.error());
  // SourceMissing maps to exit status 1; every other outcome of a successful bind maps to 0.
  return *outcome == BindOutcome::SourceMissing ? 1 : 0;
}

// The path line of a generation the command built; nothing when none was built.
platform::Result<void> print_result(platform::Result<std::optional<std::string>> line) {
  if (!line) return std::unexpected(line.error());
  // An empty optional means no generation was built: success with nothing printed.
  if (!*line) return {};
  return print_stdout(**line);
}

platform::Result<void> run(const BuildProfile& c, bool json) {
  // build_profile and reset_profile always return a path line, so it is printed without the
  // optional check of print_result.
  auto line = build_profile(c, json);
  if (!line) return std::unexpected(line.error());
  return print_stdout(*line);
}
platform::Result<void> run(const AddPackages& c, bool json) {
  return print_result(add_packages(c, json));
}
platform::Result<void> run(const RemovePackages& c, bool json) {
  return print_result(remove_packages(c, json));
}
platform::Result<void> run(const ResetProfile& c, bool json) {
  auto line = reset_profile(c, json);
  if (!line) return std::unexpected(line.error());
  return print_stdout(*line);
}
platform::Result<void> run(const Upgrade& c, bool json) {
  return print_result(run_upgrade(c, json));
}
// The profile path of the installed store; nothing when a store was there already.
platform::Result<void> run(const Init& c, bool json) {
  ProgressPrinter printer(json);
  auto path = run_init({.servers_config = c.servers_config,
                        .default_servers_config = c.default_servers_config,
                        .data_partition = c.data_partition,
                        .data_dir = c.data_dir,
                        .firmware = c.firmware,
                        .download_dir = c.download_dir,
                        .wipe = c.wipe,
                        .no_verify_signature = c.no_verify_signature,
                        .tarball = c.tarball,
                        .profile_path = c.profile_path ? std::optional<std::string>(
                                                             c.profile_path->string())
                                                       : std::nullopt},
                       &printer);
  if (!path) return std::unexpected(path.error());
  // run_init gives no path when a store was already present; then nothing is printed.
  if (!*path) return {};
  return print_stdout(platform::escape_value(**path) + "\n");
}
platform::Result<void> run(const Activate& c) {
  auto done = run_activate_command({.profile_dir = c.profile_dir,
                                    .generation = c.generation,
                                    .orv_version_file = c.orv_version_file});
  // The activation error is moved into a shared error pointer to match Result<void>.
  if (!done) return std::unexpected(platform::share(std::move(done.error())));
  return {};
}
platform::Result<void> run(const ListPackages& c) {
  auto text = list_packages(c.profile_dir, c.format);
  if (!text) return std::unexpected(text.error());
  return print_stdout(*text);
}

}  // namespace

platform::Result<int> run_command(Cli cli) {
  // Only InternalJson switches progress to JSON; Human and any other value keep human output.
  bool json = cli.log_format == ProgressFormat::InternalJson;
  return std::visit(
      [json](const auto& command) -> platform::Result<int> {
        auto done = [&] {
          // Overloads taking (command, bool) are preferred; commands without one, such as Activate
          // or ListPackages, are called with the command alone.
          if constexpr (requires { run(command, json); })
            return run(command, json);
          else
            return run(command);
        }();
        // Result<int> results pass through, so the 1 and 3 of is-initialized and the 1 of mount
        // become the exit status; a successful Result<void> becomes 0.
        if constexpr (std::is_same_v<decltype(done), platform::Result<int>>) {
          return done;
        } else {
          if (!done) return std::unexpected(done.error());
          return 0;
        }
      },
      cli.command);
}

}  // namespace tep_nix::cli
