#include "tep-nix/src/bin/cli/dispatch.hpp"

#include <unistd.h>

#include <stdexcept>
#include <string_view>

#include "platform/fs/fs.hpp"
#include "tep-nix/src/bin/cli/servers_commands.hpp"
#include "tep-nix/src/bin/cli/sign_command.hpp"

namespace tep_nix::cli {

namespace {

// Results for scripts: written once, after the command's work succeeded. A result that does not
// reach stdout (a full disk, a closed pipe) fails the command, so that no script takes a missing
// line for success.
platform::Result<void> print_stdout(std::string_view text) {
  if (auto w = platform::write_all(STDOUT_FILENO, text); !w) {
    return std::unexpected(
        platform::context("writing to stdout", platform::make_error<platform::OsError>(w.error())));
  }
  return {};
}

platform::Result<void> not_built(std::string_view name) {
  return platform::fail<platform::MessageError>("the " + std::string(name) +
                                                " command is not built yet");
}

platform::Result<void> run(const RegisterServer& c) {
  if (c.feed_url.has_value() == c.index_url.has_value()) {
    throw std::logic_error("BUG: register-server needs exactly one of --feed-url and --index-url");
  }
  ServerSource source = c.feed_url ? ServerSource{ServerSource::Kind::Feed, *c.feed_url}
                                   : ServerSource{ServerSource::Kind::Index, *c.index_url};
  return register_server(c, source, default_servers_config_path(c.servers_config, std::nullopt));
}

platform::Result<void> run(const ClearServers& c) {
  auto line = clear_servers(
      c.servers_config, default_servers_config_path(c.servers_config, c.default_servers_config));
  if (!line) return std::unexpected(line.error());
  return print_stdout(*line);
}

platform::Result<void> run(const SignInitTarball& c) {
  auto line = sign_init_tarball(c.secret_key, c.tarball);
  if (!line) return std::unexpected(line.error());
  return print_stdout(*line + "\n");
}

platform::Result<void> run(const BuildProfile&) { return not_built("build-profile"); }
platform::Result<void> run(const AddPackages&) { return not_built("add-packages"); }
platform::Result<void> run(const RemovePackages&) { return not_built("remove-packages"); }
platform::Result<void> run(const ResetProfile&) { return not_built("reset-profile"); }
platform::Result<void> run(const Upgrade&) { return not_built("upgrade"); }
platform::Result<void> run(const Init&) { return not_built("init"); }
platform::Result<void> run(const PrepareDataPartition&) {
  return not_built("prepare-data-partition");
}
platform::Result<void> run(const IsInitialized&) { return not_built("is-initialized"); }
platform::Result<void> run(const Gc&) { return not_built("gc"); }
platform::Result<void> run(const Mount&) { return not_built("mount"); }
platform::Result<void> run(const Activate&) { return not_built("activate"); }
platform::Result<void> run(const ListPackages&) { return not_built("list-packages"); }

}  // namespace

platform::Result<int> run_command(Cli cli) {
  auto done = std::visit([](const auto& command) { return run(command); }, cli.command);
  if (!done) return std::unexpected(done.error());
  return 0;
}

}  // namespace tep_nix::cli
