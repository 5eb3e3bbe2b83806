// The profile change against the real Nix tools in a private /nix, with packages added by
// `nix-store --add`: what is built, what the markers become and what the outcome says. Needs
// root and nix-store; skipped otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/process/command.hpp"
#include "platform/process/runner.hpp"
#include "tep-nix/src/upgrade/profile_change.hpp"
#include "tests/support/private_nix.hpp"
#include "tests/support/temp_dir.hpp"

namespace tep_nix {
namespace {

namespace fs = std::filesystem;

// Fixture for running real profile changes. The suite enters one private Nix for all its tests,
// and each test gets a fresh store and its own temporary directory `dir_`, which holds the
// profile, the package trees and the Nix configuration.
class ProfileChangeNixTest : public ::testing::Test {
 protected:
  // `fixture_` is static and lives from here until TearDownTestSuite. `skip_reason_` stays empty
  // when the private Nix is ready; otherwise SetUp uses it to fail or skip every test.
  static void SetUpTestSuite() {
    fixture_ = new test_support::TempDir();
    skip_reason_ = test_support::enter_private_nix(fixture_->path() / "no-config");
  }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }
  // A setup failure fails the test, and any other reason skips it. The nix.conf here turns off
  // build users, substituters and the sandbox. NIX_CONF_DIR and XDG_CACHE_HOME point into this
  // test's directory, so no outside configuration or cache is read.
  void SetUp() override {
    if (test_support::setup_failed(skip_reason_)) FAIL() << skip_reason_;
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    ASSERT_EQ(test_support::fresh_nix_store(), "");
    fs::create_directories(dir_ / "conf");
    test_support::write_file(dir_ / "conf" / "nix.conf",
                             "build-users-group =\nsubstituters =\nsandbox = false\n");
    ::setenv("NIX_CONF_DIR", (dir_ / "conf").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_ / "xdg").c_str(), 1);
  }

  // A package whose tree holds `rel` with `text` (mode 0755); its store path.
  std::string add(const std::string& name, const std::string& rel, const std::string& text) {
    // The mode is 0755 so that the file can run, as the activation entrypoint in the last test
    // does. `nix-store --add` prints the store path, and only its first line is kept.
    fs::path tree = dir_ / "src" / name;
    fs::create_directories((tree / rel).parent_path());
    test_support::write_file(tree / rel, text);
    fs::permissions(tree / rel, fs::perms(0755));
    auto out = platform::command_output(platform::Command("nix-store").args({"--add", tree}));
    EXPECT_TRUE(out && out->status.success());
    // On failure the EXPECT records the error and an empty path comes back, so the test goes on
    // and fails later.
    return out ? out->out.substr(0, out->out.find('\n')) : "";
  }
  // The single file `bin/<name>` holds the package's own name, so packages with different names
  // get different contents and store paths.
  PackageRequest request(const std::string& name) {
    return {.name = name,
            .version = "1",
            .store_path = add(name, "bin/" + name, name),
            .installed_from = "local"};
  }
  // No base, candidates, removals or hooks are given, so a change resolves from the profile's
  // current state alone.
  ProfileChangeRequest change(std::vector<PackageRequest> requests, ActivationMode mode) {
    return {.profile_dir = profile(), .requests = std::move(requests), .mode = std::move(mode)};
  }
  fs::path profile() const { return dir_ / "profile"; }
  // Returns the link target as stored, relative to the profile, e.g. "1-link".
  std::string link(const std::string& name) const { return fs::read_symlink(profile() / name); }

  test_support::TempDir dir_;
  static inline test_support::TempDir* fixture_ = nullptr;
  static inline std::string skip_reason_;
};

// The first change builds 1-link without activating it. Then `current`, `next`, a dated marker and
// a `next.old` directory are planted by hand. The NextBoot change builds 2-link. It removes the
// symlink markers but leaves the directory, stages only `next.2024-05-01`, and leaves `current`
// alone.
TEST_F(ProfileChangeNixTest, NextBootReplacesEveryMarkerByOneAndActivatesNothing) {
  ASSERT_TRUE(apply_profile_change(change({request("a")}, ActivationMode::no_activate()), nullptr));
  fs::create_symlink("1-link", profile() / "current");
  fs::create_symlink("1-link", profile() / "next");
  fs::create_symlink("1-link", profile() / "next.2023-11-30");
  fs::create_directory(profile() / "next.old");

  auto done = apply_profile_change(change({request("b")}, ActivationMode::next_boot("2024-05-01")),
                                   nullptr);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->built);
  EXPECT_EQ(done->generation->path, profile() / "2-link");
  // Names starting with ".next" are collected as well, so a leftover hidden marker would also fail
  // the comparison. Sorting makes the order stable.
  std::vector<std::string> markers;
  for (const auto& e : fs::directory_iterator(profile()))
    if (e.path().filename().string().starts_with("next") ||
        e.path().filename().string().starts_with(".next"))
      markers.push_back(e.path().filename());
  std::sort(markers.begin(), markers.end());
  EXPECT_EQ(markers, (std::vector<std::string>{"next.2024-05-01", "next.old"}));
  EXPECT_EQ(link("next.2024-05-01"), "2-link");
  EXPECT_EQ(link("current"), "1-link");
}

// With no requests and no base nothing changes, so no 2-link is built. The outcome still reports
// generation 1 with its manifest. The stale `next.7` is cleared, and no `next.8` is staged even
// though the mode is NextBoot.
TEST_F(ProfileChangeNixTest, NothingChangedBuildsNothingClearsMarkersAndIgnoresTheMode) {
  ASSERT_TRUE(apply_profile_change(change({request("a")}, ActivationMode::no_activate()), nullptr));
  fs::create_symlink("1-link", profile() / "current");
  fs::create_symlink("1-link", profile() / "next.7");

  auto done = apply_profile_change(change({}, ActivationMode::next_boot("8")), nullptr);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_FALSE(done->built);
  ASSERT_TRUE(done->generation);
  EXPECT_EQ(done->generation->number, 1u);
  EXPECT_EQ(done->generation->manifest.packages.count("a"), 1u);
  EXPECT_FALSE(fs::exists(profile() / "2-link"));
  EXPECT_FALSE(fs::is_symlink(profile() / "next.7"));
  EXPECT_FALSE(fs::is_symlink(profile() / "next.8"));

  // The same with an explicit base equal to the current manifest builds anyway.
  auto rebuilt = apply_profile_change({.profile_dir = profile(),
                                       .base = done->generation->manifest,
                                       .mode = ActivationMode::no_activate()},
                                      nullptr);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_TRUE(rebuilt->built);
  // The explicit base forces a build, numbered one past the existing 1-link.
  EXPECT_EQ(rebuilt->generation->number, 2u);
}

// The fake generations 3 and 5 hold empty manifests and no `current` exists. The first change
// starts from 5 and builds 6 with `old`. The second starts from the newest generation, 6, so it
// keeps `old` and adds `b` in 7.
TEST_F(ProfileChangeNixTest, MissingCurrentStartsFromTheNewestGeneration) {
  for (const char* g : {"3-link", "5-link"}) {
    fs::create_directories(profile() / g);
    test_support::write_file(profile() / g / "manifest", "{\"packages\": {}}");
  }
  PackageRequest old = request("old");
  ASSERT_TRUE(apply_profile_change(change({old}, ActivationMode::no_activate()), nullptr));
  // 6-link holds `old`; with `current` still missing the next change starts from 6.
  auto done = apply_profile_change(change({request("b")}, ActivationMode::no_activate()), nullptr);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->generation->number, 7u);
  EXPECT_EQ(done->generation->manifest.packages.count("old"), 1u);
  EXPECT_EQ(done->generation->manifest.packages.count("b"), 1u);
}

// The `core` package ships an entrypoint script that writes "nope" to stderr and exits 1. Under
// Activate mode the change fails with a message naming the entrypoint inside the new 1-link, the
// exit code and that stderr text.
TEST_F(ProfileChangeNixTest, FailedActivationKeepsTheNewGeneration) {
  PackageRequest core = {
      .name = "core",
      .version = "1",
      .store_path = add("core", "core/activation/entrypoint", "#!/bin/sh\necho nope >&2\nexit 1\n"),
      .installed_from = "local"};
  auto done = apply_profile_change(change({core}, ActivationMode::activate()), nullptr);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(),
            "activation failed: activation entrypoint '" + (profile() / "1-link").string() +
                "/core/activation/entrypoint' failed with exit code 1: nope");
  // The failed activation does not remove the built generation: 1-link still leads to a directory.
  EXPECT_TRUE(fs::is_directory(profile() / "1-link"));
}

}  // namespace
}  // namespace tep_nix
