// The generation build against the real Nix tools in a private /nix: store paths realised from a
// signed binary cache (over HTTP on 127.0.0.1 where downloads matter), the failures the tools
// report, a profile directory that runs out of inodes, and the program killed midway. Needs root
// and nix-store; skipped otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "platform/fs/lock.hpp"
#include "platform/process/command.hpp"
#include "platform/process/runner.hpp"
#include "tep-nix/src/profile/profile_lock.hpp"
#include "tep-nix/src/upgrade/generation_build.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/nix_cache_test.hpp"
#include "tests/support/private_nix.hpp"
#include "tests/support/temp_dir.hpp"

namespace tep_nix {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Every test builds its generations straight into this directory and then inspects its entries,
// links and manifests.
const fs::path kProfile = "/nix/var/nix/gcroots/profiles/tep";

// A file server on 127.0.0.1 for the cache; with a flag path, a request for a NAR creates that
// file and then never gets an answer.
constexpr const char* kServer = R"(
import functools, http.server, os, sys, time
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if len(sys.argv) > 2 and '/nar/' in self.path:
            open(sys.argv[2], 'w').close()
            time.sleep(3600)
            return
        super().do_GET()
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(Handler, directory=sys.argv[1]))
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
)";

// Runs the Python file server as a child process for as long as the object lives. The constructor
// returns only after the server has printed the port it bound.
class CacheServer {
 public:
  // A given `stall_flag` becomes the script's second argument. The first NAR request then creates
  // that file and hangs for an hour, so a test that waits for the file knows a download has
  // started and is stuck.
  explicit CacheServer(const fs::path& dir, const std::optional<fs::path>& stall_flag = {}) {
    platform::Command c("/usr/bin/python3");
    c.args({"-c", kServer, dir.string()});
    if (stall_flag) c.arg(stall_flag->string());
    // Standard output is piped so the port line can be read below; standard input is null.
    auto child = platform::spawn(c, {platform::Stdio::Null, platform::Stdio::Pipe});
    if (!child) throw std::runtime_error(child.error()->message());
    child_.emplace(std::move(*child));
    // Dropping the Child kills the server, so a test that fails or throws does not leave it
    // running.
    child_->set_kill_on_drop(true);
    std::string line;
    char ch;
    while (::read(child_->stdout_pipe().get(), &ch, 1) == 1 && ch != '\n') line += ch;
    port_ = line;
  }
  std::string url() const { return "http://127.0.0.1:" + port_; }
  // Dropping the child kills the server through kill-on-drop. Any download still waiting on it
  // then fails.
  void stop() { child_.reset(); }

 private:
  std::optional<platform::Child> child_;
  std::string port_;
};

// Waits up to 60 s for `p` to exist.
bool wait_for(const fs::path& p) {
  // 6000 polls 10 ms apart make the 60 s.
  for (int i = 0; i < 6000; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Records every callback as a string, in order, so a test can compare the whole sequence at once.
// A phase is written as its numeric value. A download keeps the source of each active transfer
// that has one, and GC callbacks are ignored.
class RecordingSink final : public UpgradeProgressSink {
 public:
  void phase(Phase p) override { calls.push_back("phase " + std::to_string(static_cast<int>(p))); }
  void realization_started(std::uint32_t n) override {
    calls.push_back("started " + std::to_string(n));
  }
  void realization_finished() override { calls.push_back("finished"); }
  void download(const DownloadProgress& d) override {
    calls.push_back("download");
    for (const auto& a : d.active)
      if (a.source) sources_seen.push_back(*a.source);
  }
  void gc_progress(std::uint32_t) override {}
  void gc_finished(std::uint32_t, std::optional<std::uint64_t>) override {}
  Strings calls;
  Strings sources_seen;
};

class GenerationBuildNixTest : public test_support::NixCacheTest {
 protected:
  void SetUp() override {
    // When the base fixture is not ready, the store-path table is left empty and nothing else is
    // set up.
    NixCacheTest::SetUp();
    if (!ready()) return;
    use_cache("file://" + (fx() / "cache").string());
    std::ifstream in(fx() / "store-paths");
    // Each record of the fixture's `store-paths` file is a name, a version and a path. It is keyed
    // as `name-version`, for example `greeter-1.0`.
    for (std::string name, version, path; in >> name >> version >> path;)
      paths_[name + "-" + version] = path;
  }

  // The fixture's nix.conf with `url` as the only substituter; one download attempt, so that a
  // dead server fails at once.
  void use_cache(const std::string& url) {
    std::string conf = test_support::read_file(fx() / "conf" / "nix.conf");
    auto at = conf.find("extra-substituters = ");
    auto end = conf.find('\n', at);
    // Only the value on the `extra-substituters` line is replaced; the rest of the fixture's
    // configuration is kept. The result goes to this test's own directory, not the fixture's.
    conf.replace(at, end - at, "extra-substituters = " + url);
    test_support::write_file(dir_ / "conf" / "nix.conf", conf + "download-attempts = 1\n");
  }

  PackageRequest package(const std::string& name_version) {
    PackageRequest p;
    // Splits at the last '-', so `greeter-1.0` gives name `greeter` and version `1.0`. `paths_.at`
    // throws for a pair the fixture does not list.
    p.name = name_version.substr(0, name_version.rfind('-'));
    p.version = name_version.substr(name_version.rfind('-') + 1);
    p.store_path = paths_.at(name_version);
    p.installed_from = "test";
    return p;
  }

  // Folds success and failure into one string, `built N` or the error message, so each test checks
  // a single value.
  std::string build(const std::vector<PackageRequest>& packages, const HookSettings& hooks = {}) {
    auto r = realise_and_build_generation(kProfile, packages, hooks, &sink_);
    if (!r) return r.error().message();
    return "built " + std::to_string(r->number);
  }

  // The path counts as valid only when the validity check runs and exits successfully; a command
  // that cannot be run also counts as invalid.
  static bool valid(const std::string& path) {
    auto r =
        platform::command_output(platform::Command("nix-store").args({"--check-validity", path}));
    return r && r->status.success();
  }

  static Strings entries(const fs::path& dir) {
    return test_support::entries_with_tags_masked(dir);
  }

  // Returns the program's standard output, or the message of the error that kept it from running.
  // An empty `arg` means no argument is passed.
  static std::string run(const fs::path& program, const std::string& arg = "") {
    platform::Command c(program.string());
    if (!arg.empty()) c.arg(arg);
    auto r = platform::command_output(c);
    return r ? r->out : r.error()->message();
  }

  // Generation 1 of greeter, made `current`; returns its manifest's bytes.
  std::string first_generation() {
    EXPECT_EQ(build({package("greeter-1.0")}), "built 1");
    // A relative link, as the profile keeps it; the later tests check that it still points at
    // `1-link`.
    fs::create_symlink("1-link", kProfile / "current");
    // The returned bytes let a later test show that a failed or killed build left generation 1
    // exactly as it was.
    return test_support::read_file(kProfile / "1-link" / "manifest");
  }

  // The profile lock is free: no process of ours holds it.
  static bool lock_free() {
    // A lock file that cannot be opened counts as not free. A successful try with no value means
    // another holder has the lock.
    auto file = open_profile_lock_file(kProfile);
    if (!file) return false;
    auto lock = platform::try_lock_exclusive(std::move(*file));
    return lock && lock->has_value();
  }

  // Runs the build driver as a separate process so it can be killed with SIGKILL in the middle of
  // a build. Its arguments are the profile, the hooks directory or `-` for none, and one
  // `name=store_path` per package.
  platform::Child start_driver(const std::optional<fs::path>& hooks_override,
                               const Strings& packages) {
#ifdef TEP_BUILD_DRIVER_EMULATOR
    // With an emulator configured, the driver runs under it instead of being executed directly.
    platform::Command c(TEP_BUILD_DRIVER_EMULATOR);
    c.arg(TEP_BUILD_DRIVER);
#else
    platform::Command c(TEP_BUILD_DRIVER);
#endif
    c.arg(kProfile.string()).arg(hooks_override ? hooks_override->string() : "-");
    for (const auto& p : packages) c.arg(package(p).name + "=" + package(p).store_path);
    auto child = platform::spawn(c, {platform::Stdio::Null, platform::Stdio::Null});
    if (!child) throw std::runtime_error(child.error()->message());
    child->set_kill_on_drop(true);
    return std::move(*child);
  }

  static void kill_9(platform::Child& child) {
    // The wait reaps the child. The status text shows the driver died from the signal and did not
    // exit on its own first.
    child.kill();
    auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->to_string(), "signal: 9 (SIGKILL)");
  }

  std::map<std::string, std::string> paths_;
  RecordingSink sink_;
};

TEST_F(GenerationBuildNixTest, BuildsAGenerationFromASignedCacheOverHttpWithDownloadEvents) {
  CacheServer server(fx() / "cache");
  use_cache(server.url());
  auto greeter = package("greeter-1.0"), hello = package("hello-1.0");
  auto built = realise_and_build_generation(kProfile, {greeter, hello}, {}, &sink_);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->number, 1u);
  EXPECT_EQ(built->path, kProfile / "1-link");
  EXPECT_EQ(built->manifest.packages.size(), 2u);

  // realizing (2), started, downloads, finished, verifying (3), building (4).
  Strings& calls = sink_.calls;
  ASSERT_GE(calls.size(), 6u);
  // `started 2` is the count handed to `realization_started`; here two packages were requested.
  EXPECT_EQ(Strings(calls.begin(), calls.begin() + 2), (Strings{"phase 2", "started 2"}));
  EXPECT_EQ(Strings(calls.end() - 3, calls.end()), (Strings{"finished", "phase 3", "phase 4"}));
  // Every record between the start and the last three must be a download event.
  EXPECT_TRUE(std::all_of(calls.begin() + 2, calls.end() - 3,
                          [](const std::string& c) { return c == "download"; }));
  // Six records could hold start and finish with nothing between them; more than five proves at
  // least one download event.
  EXPECT_GT(calls.size(), 5u) << "no download event between start and finish";
  // The tool names no parent substitution for its transfers: only their URLs label them.
  EXPECT_TRUE(
      std::any_of(sink_.sources_seen.begin(), sink_.sources_seen.end(),
                  [&](const std::string& s) { return s.starts_with(server.url() + "/nar/"); }))
      << "no active transfer of a NAR was reported";

  fs::path gen = kProfile / "1-link";
  // The helper masks staging tags, so the names are compared without their random part.
  EXPECT_EQ(entries(gen), (Strings{"bin", "manifest", "share"}));
  EXPECT_EQ(entries(gen / "bin"), (Strings{"greeter", "hello"}));
  // Links in the tree point into the store path's own files, not at copies.
  EXPECT_EQ(fs::read_symlink(gen / "share" / "hello"),
            fs::path(hello.store_path) / "share" / "hello");
  // The tree works: greeter sources its library from the realised reference.
  EXPECT_EQ(run(gen / "bin" / "greeter", "device"), "Hello, device!\n");
  EXPECT_EQ(run(gen / "bin" / "hello"), "hello 1.0\n");
}

TEST_F(GenerationBuildNixTest, PathsNoSubstituterHasFailBeforeAnyRealise) {
  std::vector<PackageRequest> packages{package("hello-1.0")};
  std::string expected = "no substituter provides: ";
  // Sixty missing paths, 10 to 69. Only the first fifty, 10 to 59, are named in the message, and
  // the other ten are counted as omitted.
  for (int i = 10; i < 70; ++i) {
    PackageRequest missing;
    missing.name = "missing" + std::to_string(i);
    missing.store_path = "/nix/store/00000000000000000000000000000000-missing-" + std::to_string(i);
    packages.push_back(missing);
    if (i < 60) expected += (i > 10 ? ", " : "") + missing.store_path;
  }
  expected += ", … (10 additional paths omitted)";
  EXPECT_EQ(build(packages), expected);
  // No phase and no realise is reported, because the check runs before anything is fetched.
  EXPECT_EQ(sink_.calls, Strings{});
  EXPECT_FALSE(valid(package("hello-1.0").store_path)) << "the realise ran";
  // Nothing is built, so the profile directory is never created.
  EXPECT_FALSE(fs::exists(kProfile));
}

TEST_F(GenerationBuildNixTest, ACacheThatLostANarFailsInTheRealiseAndLeavesNoTemporaryDirectory) {
  fs::path cache = dir_.path() / "cache";
  fs::copy(fx() / "cache", cache, fs::copy_options::recursive);
  auto hello = package("hello-1.0");
  // The first 32 characters of a store path's base name are its hash, which also names its
  // `.narinfo`. The NAR that file's `URL:` line names is deleted from the copied cache.
  std::string hash = fs::path(hello.store_path).filename().string().substr(0, 32);
  std::ifstream narinfo(cache / (hash + ".narinfo"));
  for (std::string line; std::getline(narinfo, line);)
    if (line.starts_with("URL: ")) fs::remove(cache / line.substr(5));
  use_cache("file://" + cache.string());
  fs::create_directories(kProfile);

  std::string message = build({package("greeter-1.0"), hello});
  EXPECT_TRUE(message.starts_with("nix-store --realise failed (exit status: 1): ")) << message;
  EXPECT_NE(message.find(hello.store_path), std::string::npos) << message;
  EXPECT_EQ(sink_.calls.front(), "phase 2");
  // The realise failed, so it never reported finishing.
  EXPECT_EQ(std::count(sink_.calls.begin(), sink_.calls.end(), "finished"), 0);
  // The failure comes before the build step, so no staging directory is left in the profile.
  EXPECT_EQ(entries(kProfile), Strings{});
}

TEST_F(GenerationBuildNixTest, RunningOutOfInodesChangesNothingAndTheNextRunReusesTheNumber) {
  fs::create_directories(kProfile);
  ASSERT_EQ(::mount("tmpfs", kProfile.c_str(), "tmpfs", 0, "nr_inodes=1000"), 0)
      << std::strerror(errno);
  std::string manifest = first_generation();
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(kProfile.c_str(), &vfs), 0);
  // Room for the temporary directory, bin and one link, not for the rest.
  std::string few = "nr_inodes=" + std::to_string(vfs.f_files - vfs.f_ffree + 3);
  ASSERT_EQ(::mount("tmpfs", kProfile.c_str(), "tmpfs", MS_REMOUNT, few.c_str()), 0)
      << std::strerror(errno);

  std::string message = build({package("greeter-1.0"), package("hello-1.0")});
  EXPECT_TRUE(message.starts_with("failed to create ") &&
              message.ends_with(": No space left on device (os error 28)"))
      << message;
  // The failed build leaves its staging directory, but `current` and generation 1 are untouched.
  EXPECT_EQ(entries(kProfile), (Strings{"1-link", "2-link.<tag>.tmp", "current"}));
  EXPECT_EQ(fs::read_symlink(kProfile / "current"), "1-link");
  EXPECT_EQ(test_support::read_file(kProfile / "1-link" / "manifest"), manifest);

  ASSERT_EQ(::mount("tmpfs", kProfile.c_str(), "tmpfs", MS_REMOUNT, "nr_inodes=1000"), 0);
  // With inodes back, the next build again takes number 2 and removes the earlier staging
  // leftover, as the listing below shows.
  EXPECT_EQ(build({package("greeter-1.0"), package("hello-1.0")}), "built 2");
  EXPECT_EQ(entries(kProfile), (Strings{"1-link", "2-link", "current"}));
  EXPECT_EQ(entries(kProfile / "2-link" / "bin"), (Strings{"greeter", "hello"}));
  ::umount2(kProfile.c_str(), MNT_DETACH);
}

TEST_F(GenerationBuildNixTest, KilledDuringTheRealiseLeavesTheProfileAsItWas) {
  std::string manifest = first_generation();
  fs::path requested = dir_.path() / "nar-requested";
  CacheServer stalling(fx() / "cache", requested);
  use_cache(stalling.url());
  auto driver = start_driver(std::nullopt, {"greeter-1.0", "hello-1.0"});
  // The flag file shows the realise is stuck downloading before the driver is killed.
  ASSERT_TRUE(wait_for(requested)) << "the realise never asked for a NAR";
  kill_9(driver);

  // Killed before the build step, the driver left no staging directory, only the lock file beside
  // generation 1.
  EXPECT_EQ(entries(kProfile), (Strings{".lock", "1-link", "current"}));
  EXPECT_EQ(fs::read_symlink(kProfile / "current"), "1-link");
  EXPECT_EQ(test_support::read_file(kProfile / "1-link" / "manifest"), manifest);
  EXPECT_TRUE(lock_free());

  stalling.stop();  // the orphaned tool's download fails and it lets go of the store
  CacheServer server(fx() / "cache");
  use_cache(server.url());
  // A fresh driver finishes the build and takes number 2.
  auto again = start_driver(std::nullopt, {"greeter-1.0", "hello-1.0"});
  auto status = again.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->to_string();
  EXPECT_EQ(entries(kProfile), (Strings{".lock", "1-link", "2-link", "current"}));
}

TEST_F(GenerationBuildNixTest, KilledDuringAHookLeavesOnlyTheTemporaryDirectory) {
  std::string manifest = first_generation();
  fs::path hooks = dir_.path() / "hooks", pid_file = dir_.path() / "hook.pid";
  fs::create_directories(hooks);
  // The pid is written to a temporary file and then moved into place, so `wait_for` never sees a
  // partly written number. `exec` makes the recorded pid that of `sleep`.
  test_support::write_file(hooks / "1-wait", "#!/bin/sh\necho $$ > " + pid_file.string() +
                                                 ".tmp\nmv " + pid_file.string() + ".tmp " +
                                                 pid_file.string() + "\nexec sleep 1000\n");
  fs::permissions(hooks / "1-wait", fs::perms(0755));
  auto driver = start_driver(hooks, {"greeter-1.0", "hello-1.0"});
  ASSERT_TRUE(wait_for(pid_file)) << "the hook never started";
  kill_9(driver);
  const pid_t hook = std::stoi(test_support::read_file(pid_file));

  // Killed during a hook, the driver leaves its staging directory behind, but `current` and
  // generation 1 are untouched.
  EXPECT_EQ(entries(kProfile), (Strings{".lock", "1-link", "2-link.<tag>.tmp", "current"}));
  EXPECT_EQ(fs::read_symlink(kProfile / "current"), "1-link");
  EXPECT_EQ(test_support::read_file(kProfile / "1-link" / "manifest"), manifest);
  // The hook's guardian holds the lock until it has ended the hook: the next build never
  // meets it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool free = false;
  // Polls for up to 60 s until the profile lock can be taken.
  while (!(free = lock_free()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(free);
  // `kill` with signal 0 only checks the pid; ESRCH means the hook had already ended when the lock
  // became free.
  EXPECT_TRUE(::kill(hook, 0) != 0 && errno == ESRCH) << "the lock was free beside the hook";
  ::kill(hook, SIGKILL);

  auto again = start_driver(std::nullopt, {"greeter-1.0", "hello-1.0"});
  auto status = again.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->to_string();
  // The next build takes number 2 and clears the staging directory the killed one left.
  EXPECT_EQ(entries(kProfile), (Strings{".lock", "1-link", "2-link", "current"}));
}

// What a power cut after a realise leaves: paths the store registered as valid whose files
// never reached the disk (here: emptied). `realise` runs first, as an earlier change did.
void realise_then_empty(const Strings& realise, const Strings& files) {
  // All listed paths are realised in one call before any file is emptied, so the store keeps them
  // registered as valid.
  auto r = platform::command_output(platform::Command("nix-store").arg("--realise").args(realise));
  ASSERT_TRUE(r && r->status.success());
  for (const std::string& f : files) fs::resize_file(f, 0);
}

TEST_F(GenerationBuildNixTest, DamagedPathsNoGenerationHoldsAreFetchedAgainThoseItHoldsAreNot) {
  auto libgreet = package("libgreet-1.0"), greeter = package("greeter-1.0");
  auto hello = package("hello-1.0");
  // Generation 1 holds libgreet, so the later build treats libgreet as already checked.
  ASSERT_EQ(build({libgreet}), "built 1");
  // greeter is new but refers to libgreet, which generation 1 holds.
  std::string greet_sh = libgreet.store_path + "/lib/greet.sh";
  // Both greet.sh and hello's binary are emptied. Of the two, only hello belongs to a path no
  // generation holds yet.
  realise_then_empty({greeter.store_path, hello.store_path},
                     {hello.store_path + "/bin/hello", greet_sh});
  // Drops the log records from before, so only this build's warnings are counted.
  test_support::text_log_capture().take();

  EXPECT_EQ(build({libgreet, greeter, hello}), "built 2");
  EXPECT_EQ(run(kProfile / "2-link" / "bin" / "hello"), "hello 1.0\n");
  Strings warnings;
  for (const auto& r : test_support::text_log_capture().take())
    if (r.level == platform::log::Level::Warn)
      warnings.push_back(test_support::level_target_message(r));
  EXPECT_EQ(warnings, Strings{"WARN tep_nix::upgrade: store path contents damaged; repairing "
                              "path=" + hello.store_path});
  // A path an existing generation holds is trusted, not hashed again.
  EXPECT_EQ(fs::file_size(greet_sh), 0u);
}

// A path registered as valid whose directory is gone, as a power cut in the middle of a repair
// leaves it, is damaged like one whose contents differ: without a substituter the build fails,
// with one it is fetched again.
TEST_F(GenerationBuildNixTest, ADamagedOrMissingPathIsRepairedOrFailsTheBuild) {
  auto greeter = package("greeter-1.0");
  std::string libgreet = paths_.at("libgreet-1.0");
  // The same message is expected both for emptied contents and for a deleted directory.
  std::string cannot_repair = "damaged store path '" + libgreet +
                              "' could not be repaired (exit status: 1): cannot repair path '" +
                              libgreet + "'";
  realise_then_empty({greeter.store_path}, {libgreet + "/lib/greet.sh"});
  // A cache location with nothing to fetch, so the repair cannot succeed.
  use_cache("file://" + (dir_.path() / "empty-cache").string());
  EXPECT_EQ(build({greeter}), cannot_repair);
  // Owner write permission is added to the store path so `remove_all` can delete what is inside
  // it. The store still registers it as valid afterwards.
  fs::permissions(libgreet, fs::perms::owner_write, fs::perm_options::add);
  fs::remove_all(libgreet);
  ASSERT_TRUE(valid(libgreet));
  EXPECT_EQ(build({greeter}), cannot_repair);
  // Both failures came before the build step, so the profile directory is never created.
  EXPECT_FALSE(fs::exists(kProfile));
  // The repairs that were started are on record until a build has made the store whole.
  const fs::path record = "/nix/var/nix/tep-check-store";
  EXPECT_TRUE(fs::exists(record));

  use_cache("file://" + (fx() / "cache").string());
  // Creating the directory lets the free-space check run and pass, so it adds no warning to the
  // two below.
  fs::create_directories(kProfile);  // the free-space test runs and passes silently
  test_support::text_log_capture().take();
  EXPECT_EQ(build({greeter}), "built 1");
  Strings warnings;
  for (const auto& r : test_support::text_log_capture().take())
    if (r.level == platform::log::Level::Warn)
      warnings.push_back(test_support::level_target_message(r));
  // With the record present, every path the generations hold is verified, and the damaged libgreet
  // is repaired from the real cache.
  EXPECT_EQ(warnings, (Strings{"WARN tep_nix::upgrade: store contents may have changed behind "
                               "the Nix tools; verifying every path the generations hold "
                               "record=/nix/var/nix/tep-check-store",
                               "WARN tep_nix::upgrade: store path contents damaged; repairing "
                               "path=" + libgreet}));
  EXPECT_EQ(run(kProfile / "1-link" / "bin" / "greeter", "again"), "Hello, again!\n");
  // A successful build removes the record.
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace
}  // namespace tep_nix
