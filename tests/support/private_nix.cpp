/*
 * Prepares the process to run the real Nix tools against a throwaway store. It makes a private
 * mount namespace with a tmpfs on /nix, can re-exec the whole test program into a new PID
 * namespace, builds the fixture with a shell script, and swaps /nix for an empty tmpfs between
 * tests. Each step returns "" when it succeeds. Otherwise it returns a reason, and a reason
 * starting with kSetupFailed marks a real failure rather than a skip.
 */
#include "tests/support/private_nix.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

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
  // Marking / recursively private after unshare keeps the tmpfs mounted below from propagating
  // back to the machine's namespace.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string(kSetupFailed) + "cannot make a private mount namespace";
  ::mkdir("/nix", 0755);
  if (::mount("tmpfs", "/nix", "tmpfs", 0, nullptr) != 0)
    return std::string(kSetupFailed) + "cannot mount a tmpfs on /nix";
  // These variables could point Nix at another store, state or configuration.
  for (const char* name : {"NIX_CONFIG", "NIX_USER_CONF_FILES", "NIX_REMOTE", "NIX_STORE_DIR",
                           "NIX_STATE_DIR", "NIX_LOG_DIR"})
    ::unsetenv(name);
  std::filesystem::create_directories(no_config);
  ::setenv("XDG_CONFIG_HOME", no_config.c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", no_config.c_str(), 1);
  return "";
}

std::string reexec_in_pid_namespace() {
  // Inside the namespace that `unshare -f` creates, the re-run program is process 1.
  if (::getpid() == 1) return "";
  if (::geteuid() != 0) return "needs root for a PID namespace";
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args{"unshare", "-m", "-p", "-f", "--mount-proc", exe};
  std::string arg;
  // /proc/self/cmdline is NUL-separated; argv[0] is dropped because the resolved executable path
  // takes its place.
  for (bool first = true; std::getline(cmdline, arg, '\0'); first = false)
    if (!first) args.push_back(arg);
  if (ec || args.size() < 6) return std::string(kSetupFailed) + "cannot find this test program";
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Flushes stdio buffers first, because exec would throw away any output still pending in them.
  std::fflush(nullptr);
  ::execvp("unshare", argv.data());
  // Reached only when execvp returns, which means it failed.
  return std::string(kSetupFailed) + "cannot run unshare: " + std::strerror(errno);
}

std::string build_nix_fixture(const std::string& script, const std::filesystem::path& fixture_dir) {
  auto built =
      platform::command_output(platform::Command("sh").arg(script).arg(fixture_dir.string()));
  // Returns the runner's own error when the script could not be run, and the script's standard
  // error when it exited unsuccessfully.
  if (!built) return built.error()->message();
  return built->status.success() ? "" : built->err;
}

std::string fresh_nix_store() {
  ::umount2("/nix", MNT_DETACH);
  if (::mount("tmpfs", "/nix", "tmpfs", 0, nullptr) != 0) return std::strerror(errno);
  return "";
}

}  // namespace test_support
