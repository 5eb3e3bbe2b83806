// sign-init-tarball: the "name:base64" Ed25519 signature of an init tarball for a package-feed
// entry. The key material never appears in any output or message.
#pragma once

#include <string>

#include "platform/core/error.hpp"
#include "tep-nix/src/bin/cli/commands.hpp"

namespace tep_nix::cli {

// The signature line, without newline. The key file is read first, the tarball hashed next,
// and only then is the key parsed, so a missing tarball is reported before a malformed key.
platform::Result<std::string> sign_init_tarball(const Path& secret_key, const Path& tarball);

}  // namespace tep_nix::cli
