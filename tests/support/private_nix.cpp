#include "tests/support/private_nix.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/process/runner.hpp"

namespace test_support {

namespace {

bool nix_store_available() {
  auto r = platform::command_output(platform::Command("nix-store").arg("--version"));
  return r && r->status.success();
}

}  // namespace

std::string enter_private_nix(const std::filesystem::path& no_config) {
  if (::geteuid() != 0) return "needs root for a private /nix";
  if (!nix_store_available()) return "nix-store is not installed";
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "cannot make a private mount namespace";
  ::mkdir("/nix", 0755);
  if (::mount("tmpfs", "/nix", "tmpfs", 0, nullptr) != 0) return "cannot mount a tmpfs on /nix";
  for (const char* name : {"NIX_CONFIG", "NIX_USER_CONF_FILES", "NIX_REMOTE", "NIX_STORE_DIR",
                           "NIX_STATE_DIR", "NIX_LOG_DIR"})
    ::unsetenv(name);
  std::filesystem::create_directories(no_config);
  ::setenv("XDG_CONFIG_HOME", no_config.c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", no_config.c_str(), 1);
  return "";
}

std::string build_nix_fixture(const std::string& script, const std::filesystem::path& fixture_dir) {
  auto built =
      platform::command_output(platform::Command("sh").arg(script).arg(fixture_dir.string()));
  if (!built) return built.error()->message();
  return built->status.success() ? "" : built->err;
}

std::string fresh_nix_store() {
  ::umount2("/nix", MNT_DETACH);
  if (::mount("tmpfs", "/nix", "tmpfs", 0, nullptr) != 0) return std::strerror(errno);
  return "";
}

}  // namespace test_support
