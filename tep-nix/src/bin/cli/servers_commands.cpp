/*
 * Registers a package server in the servers registry and clears its server entries, both under an
 * edit lock. register_server checks its arguments before touching any file. It then takes the lock
 * and loads the registry, with a fallback path. It bootstraps a factory entry when no registry
 * exists, replaces any entry with the same id, and optionally writes nix.conf substituters. Only
 * after the registry is written does it call keep() on the lock. clear_servers empties the server
 * list and writes the rest back. When the registry and the fallback are both absent, neither
 * command creates the lock file.
 */
#include "tep-nix/src/bin/cli/servers_commands.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"
#include "tep-nix/src/fs_sync/durable.hpp"
#include "tep-nix/src/registration/nix_conf.hpp"

namespace tep_nix::cli {

namespace {

std::unexpected<platform::ErrorPtr> message_error(std::string text) {
  return platform::fail(platform::MessageError(std::move(text)));
}

constexpr std::string_view kNothingToClear = "no servers configuration present; nothing to clear\n";

// True only when stat fails with ENOENT. Any other stat error counts as present, and the command
// goes on to lock and load.
bool absent(const Path& p) {
  auto st = platform::stat_path(p);
  return !st && st.error().code() == ENOENT;
}

bool blank(std::string_view text) { return platform::trim_ws(text).empty(); }

// The argument checks, in order; nothing has been read yet.
platform::Result<void> check_arguments(const RegisterServer& a, const ServerSource& source) {
  // The cache URL and its key must be given together or not at all.
  if (a.cache_url.has_value() != a.cache_public_key.has_value()) {
    return message_error("--cache-url and --cache-public-key must be given together");
  }
  if (blank(a.id)) return message_error("--id must not be empty");
  // The error for a bad source URL names the flag that matches the source kind.
  const char* source_name = source.kind == ServerSource::Kind::Feed ? "--feed-url" : "--index-url";
  if (auto ok = validate_source_url(source_name, source.url); !ok) return message_error(ok.error());
  if (a.factory_base_url) {
    if (auto ok = validate_source_url("--factory-base-url", *a.factory_base_url); !ok) {
      return message_error(ok.error());
    }
  }
  if (blank(a.index_public_key)) return message_error("--index-public-key must not be empty");
  if (a.cache_url) {
    const std::string& url = *a.cache_url;
    if (!url.starts_with("https://") && !url.starts_with("http://") &&
        !url.starts_with("file://")) {
      return message_error("--cache-url must be an http(s):// or file:// URL, got '" +
                           platform::escape_value(url) + "'");
    }
    if (blank(*a.cache_public_key)) return message_error("--cache-public-key must not be empty");
    // A line break or blank inside either value would add settings to nix.conf.
    if (auto ok = check_nix_conf_value("cache URL", url); !ok)
      return platform::fail(std::move(ok.error()));
    if (auto ok = check_nix_conf_value("cache public key", *a.cache_public_key); !ok) {
      return platform::fail(std::move(ok.error()));
    }
  }
  return {};
}

// A load failure becomes a RegistryWriteError of kind Load, with the ServersConfigError as its
// cause. A load that finds no file gives an empty optional.
platform::Result<std::optional<ServersConfig>> load(const Path& registry, const Path& fallback) {
  auto loaded = load_servers_config(registry, fallback);
  if (!loaded) {
    return platform::fail(
        RegistryWriteError(RegistryWriteError::Kind::Load, {},
                           platform::share(ServersConfigError(std::move(loaded.error())))));
  }
  return std::move(*loaded);
}

platform::Result<void> write_registry(const Path& registry, const ServersConfig& config) {
  if (auto w = write_json_atomically(registry, serialize_servers_config(config)); !w) {
    return platform::fail(std::move(w.error()));
  }
  return {};
}

// When the lock cannot be had, a registry that cannot be loaded either is reported as that
// load's failure, which names the registry rather than its lock file.
platform::Result<EditLock> edit_lock(const Path& registry, const Path& fallback) {
  auto lock = lock_servers_config(registry);
  if (lock) return std::move(*lock);
  if (auto loaded = load(registry, fallback); !loaded) return std::unexpected(loaded.error());
  return platform::fail(std::move(lock.error()));
}

// Refreshes a bootstrapped factory from the arguments and enables it; its id stays as it was.
// Called only after a_factory_base_url is known to be set.
void update_factory(FactoryServerEntry& factory, const RegisterServer& a) {
  factory.base_url = *a.factory_base_url;
  factory.known_public_key = a.index_public_key;
  factory.enabled = true;
  factory.priority = a.priority;
}

}  // namespace

platform::Result<void> register_server(const RegisterServer& a, const ServerSource& source,
                                       const Path& fallback_path) {
  if (auto ok = check_arguments(a, source); !ok) return ok;
  // A registration that can only fail for want of a registry creates nothing, not even the
  // lock file or its directory.
  if (!a.factory_base_url && absent(a.servers_config) && absent(fallback_path)) {
    return platform::fail(
        RegistryWriteError(RegistryWriteError::Kind::FactoryBaseUrlRequired, {a.id}));
  }
  auto lock = edit_lock(a.servers_config, fallback_path);
  if (!lock) return std::unexpected(lock.error());
  auto loaded = load(a.servers_config, fallback_path);
  if (!loaded) return std::unexpected(loaded.error());

  ServersConfig config;
  // With no registry loaded, the factory entry comes from the arguments and is marked
  // bootstrapped. That lets this same id pass the collision check below.
  if (*loaded) {
    config = std::move(**loaded);
  } else {
    if (!a.factory_base_url)
      return platform::fail(
          RegistryWriteError(RegistryWriteError::Kind::FactoryBaseUrlRequired, {a.id}));
    config.factory =
        FactoryServerEntry{a.id, *a.factory_base_url, a.index_public_key, a.priority, true};
    config.bootstrapped_factory = true;
  }
  // Reusing the factory's id is allowed only for a bootstrapped factory, and then only with
  // --factory-base-url; the factory entry is refreshed in place.
  if (a.id == config.factory.id) {
    if (!config.bootstrapped_factory)
      return platform::fail(
          RegistryWriteError(RegistryWriteError::Kind::FactoryIdCollision, {a.id}));
    if (!a.factory_base_url)
      return platform::fail(
          RegistryWriteError(RegistryWriteError::Kind::FactoryBaseUrlRequired, {a.id}));
    update_factory(config.factory, a);
  }

  // An earlier entry with the same id is removed, so registering again replaces it instead of
  // duplicating it. The new entry always goes last.
  std::erase_if(config.servers, [&](const ServerEntry& e) { return e.id == a.id; });
  // Exclusive registration disables every other entry; the new entry is then added enabled.
  if (a.exclusive) {
    for (ServerEntry& e : config.servers) e.enabled = false;
  }
  config.servers.push_back(
      ServerEntry{source, a.id, a.index_public_key, a.priority, true, !a.optional});

  // nix.conf is written before the registry. A later registry failure returns that error with the
  // nix.conf change already made.
  if (a.cache_url) {
    if (auto r = write_nix_conf_substituters(a.nix_conf, *a.cache_url, *a.cache_public_key); !r) {
      return r;
    }
  }
  if (auto w = write_registry(a.servers_config, config); !w) return w;
  // keep() is reached only after both writes succeed.
  lock->keep();
  return {};
}

platform::Result<std::string> clear_servers(const Path& registry_path, const Path& fallback_path) {
  // With neither file there is nothing to clear and nothing is created, not even the lock.
  if (absent(registry_path) && absent(fallback_path)) return std::string(kNothingToClear);
  auto lock = edit_lock(registry_path, fallback_path);
  if (!lock) return std::unexpected(lock.error());
  auto loaded = load(registry_path, fallback_path);
  if (!loaded) return std::unexpected(loaded.error());
  // A load that finds neither file after the lock is taken also reports nothing to clear.
  if (!*loaded) return std::string(kNothingToClear);
  ServersConfig config = std::move(**loaded);
  // Only the server list is emptied; the factory entry and the other fields are written back
  // unchanged.
  config.servers.clear();
  if (auto w = write_registry(registry_path, config); !w) return std::unexpected(w.error());
  lock->keep();
  return "cleared package server entries in " +
         platform::escape_value(platform::display_path(registry_path)) + "\n";
}

}  // namespace tep_nix::cli
