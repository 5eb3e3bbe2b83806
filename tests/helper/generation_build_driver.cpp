// generation-build-driver: takes the profile lock and builds one generation, as a profile change
// does, so that tests can kill the whole program in the middle of it.
// Usage: generation-build-driver PROFILE_DIR HOOKS_OVERRIDE|- NAME=STORE_PATH...
// Prints each progress call on stdout as it happens, then "built N" (status 0) or
// "error: MESSAGE" (status 1).

#include <cstdio>
#include <string>
#include <vector>

#include "tep-nix/src/profile/profile_lock.hpp"
#include "tep-nix/src/upgrade/generation_build.hpp"

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class PrintingSink final : public tep_nix::UpgradeProgressSink {
 public:
  void phase(tep_nix::Phase p) override { say("phase " + std::to_string(static_cast<int>(p))); }
  void realization_started(std::uint32_t n) override { say("started " + std::to_string(n)); }
  void realization_finished() override { say("finished"); }
  void download(const tep_nix::DownloadProgress&) override { say("download"); }
  void gc_progress(std::uint32_t) override {}
  void gc_finished(std::uint32_t, std::optional<std::uint64_t>) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: generation-build-driver PROFILE_DIR HOOKS_OVERRIDE|- NAME=PATH...\n");
    return 2;
  }
  std::filesystem::path profile = argv[1];
  tep_nix::HookSettings hooks;
  if (std::string(argv[2]) != "-") hooks.hooks_override = argv[2];
  std::vector<tep_nix::PackageRequest> packages;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    tep_nix::PackageRequest p;
    p.name = arg.substr(0, arg.find('='));
    p.store_path = arg.substr(arg.find('=') + 1);
    p.version = "1.0";
    p.installed_from = "test";
    packages.push_back(p);
  }
  auto lock = tep_nix::lock_profile(profile);
  if (!lock) {
    say("error: " + lock.error().message());
    return 1;
  }
  PrintingSink sink;
  hooks.lock_fd = lock->fd();
  auto built = tep_nix::realise_and_build_generation(profile, packages, hooks, &sink);
  if (!built) {
    say("error: " + built.error().message());
    return 1;
  }
  say("built " + std::to_string(built->number));
  return 0;
}
