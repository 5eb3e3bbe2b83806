// register-server and clear-servers: edits of the server registry from the command line. Both
// hold the registry edit lock around load, change and write, so concurrent edits apply one
// after the other instead of sharing one temporary file.
#pragma once

#include <string>

#include "platform/core/error.hpp"
#include "tep-nix/src/bin/cli/commands.hpp"
#include "tep-nix/src/servers_config/servers_config.hpp"

namespace tep_nix::cli {

// Adds (or replaces by id) a server entry, seeding or updating the factory entry where allowed,
// and registers the binary cache in nix.conf when one is given. Writes nothing on success.
platform::Result<void> register_server(const RegisterServer& args, const ServerSource& source,
                                       const Path& fallback_path);

// Removes every server entry; the factory entry stays. Returns the line for stdout (newline
// included).
platform::Result<std::string> clear_servers(const Path& registry_path, const Path& fallback_path);

}  // namespace tep_nix::cli
