/*
 * Loads the server registry: the runtime file first, the default file when the runtime file is
 * missing, and the default again after a runtime file that fails to parse has been renamed aside.
 * read_text tells a missing file from a failed read, so only absence leads to the default, and
 * only a parse failure leads to quarantine. Only the default goes through the extra checks in
 * load_default. load_servers_config_required turns "no file at all" into an error.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/logger.hpp"
#include "tep-nix/src/servers_config/servers_config.hpp"

namespace tep_nix {

namespace {

constexpr std::string_view kTarget = "tep_nix::servers_config";

using platform::display_path;
using Path = std::filesystem::path;

// The whole file as UTF-8 text; none when it does not exist.
std::expected<std::optional<std::string>, platform::ErrorPtr> read_text(const Path& p) {
  auto bytes = platform::read_file(p);
  if (!bytes) {
    // ENOENT is the only error read as absence; any other failure, a directory in the file's place
    // included, stays an error and nothing is quarantined.
    if (bytes.error().code() == ENOENT) return std::nullopt;
    return platform::fail(bytes.error());
  }
  // Invalid UTF-8 is reported as a read failure, not a parse failure, so such a file stays where
  // it is.
  if (!platform::is_valid_utf8(*bytes))
    return std::unexpected(
        platform::share(platform::MessageError("stream did not contain valid UTF-8")));
  return std::move(*bytes);
}

// Reserves the first free name of "R.bcp", "R.bcp.1", ... and renames the runtime file onto it.
std::expected<Path, ServersConfigError> quarantine(const Path& runtime) {
  // Counter 0 gives "R.bcp" and 1 gives "R.bcp.1"; with ".bcp" and ".bcp.1" taken, the third pass
  // reserves "R.bcp.2".
  for (std::uint64_t counter = 0;; ++counter) {
    Path candidate(runtime.native() + ".bcp" + (counter ? "." + std::to_string(counter) : ""));
    // O_CREAT|O_EXCL creates the name only if it is free, in one step, so two loaders never
    // reserve the same name; EEXIST moves on to the next counter.
    auto reserved = platform::open_fd(candidate, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!reserved) {
      if (reserved.error().code() == EEXIST) continue;
      return std::unexpected(ServersConfigError(ServersConfigError::Kind::Quarantine,
                                                {display_path(runtime)},
                                                platform::share(reserved.error())));
    }
    // The rename replaces the empty reserved file. When it fails, the reservation is removed so
    // that no empty backup is left, and the runtime file stays in place.
    if (auto moved = platform::rename_path(runtime, candidate); !moved) {
      (void)platform::remove_file(candidate);
      return std::unexpected(ServersConfigError(ServersConfigError::Kind::Quarantine,
                                                {display_path(runtime)},
                                                platform::share(moved.error())));
    }
    return candidate;  // the reservation's descriptor closes here, after the rename
  }
}

std::expected<std::optional<ServersConfig>, ServersConfigError> load_default(
    const Path& runtime, const Path& default_path, const std::optional<Path>& quarantined_to) {
  std::string shown = display_path(default_path);
  auto text = read_text(default_path);
  if (!text)
    return std::unexpected(
        ServersConfigError(ServersConfigError::Kind::DefaultRead, {shown}, text.error()));
  // With no default file, a load without quarantine simply has no config; after a quarantine it is
  // an error naming all three paths.
  if (!*text) {
    if (!quarantined_to) return std::nullopt;
    return std::unexpected(
        ServersConfigError(ServersConfigError::Kind::NoConfigAfterQuarantine,
                           {display_path(runtime), display_path(*quarantined_to), shown}));
  }
  auto config = parse_servers_config(**text);
  if (!config)
    return std::unexpected(ServersConfigError(ServersConfigError::Kind::DefaultParse, {shown},
                                              platform::share(config.error())));
  // The default may not carry the bootstrap marker, and no server may reuse the factory's id; a
  // runtime file is never held to these rules.
  if (config->bootstrapped_factory)
    return std::unexpected(ServersConfigError(ServersConfigError::Kind::DefaultInvalid,
                                              {shown, "bootstrap marker set"}));
  for (const ServerEntry& s : config->servers)
    if (s.id == config->factory.id)
      return std::unexpected(ServersConfigError(
          ServersConfigError::Kind::DefaultInvalid,
          {shown, "factory id '" + config->factory.id + "' duplicated in servers"}));
  platform::log::text_logger().debug(kTarget, "using default servers config " + shown);
  return std::move(*config);
}

}  // namespace

std::expected<std::optional<ServersConfig>, ServersConfigError> load_servers_config(
    const Path& runtime, const Path& default_path) {
  auto text = read_text(runtime);
  if (!text)
    return std::unexpected(ServersConfigError(ServersConfigError::Kind::RuntimeRead,
                                              {display_path(runtime)}, text.error()));
  if (!*text) return load_default(runtime, default_path, std::nullopt);

  auto config = parse_servers_config(**text);
  // A runtime file that parses is returned as is, without the default's checks.
  if (config) return std::move(*config);

  // A failed rename stops the load instead of falling back. The warning is written only after the
  // rename succeeds, so it names the file's real new place.
  auto moved_to = quarantine(runtime);
  if (!moved_to) return std::unexpected(moved_to.error());
  platform::log::text_logger().warn(
      kTarget,
      platform::fmt("corrupt servers config {} ({}); quarantined to {} and falling back to {}",
                    {display_path(runtime), config.error().message(), display_path(*moved_to),
                     display_path(default_path)}));
  return load_default(runtime, default_path, *moved_to);
}

std::expected<ServersConfig, ServersConfigError> load_servers_config_required(
    const Path& runtime, const Path& default_path) {
  auto loaded = load_servers_config(runtime, default_path);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded)
    return std::unexpected(ServersConfigError(ServersConfigError::Kind::NoConfig,
                                              {display_path(runtime), display_path(default_path)}));
  return std::move(**loaded);
}

std::expected<EditLock, RegistryWriteError> lock_servers_config(const Path& runtime) {
  return EditLock::take(runtime);
}

}  // namespace tep_nix
