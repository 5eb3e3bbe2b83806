// A test suite against the real Nix tools and the signed binary cache of the fixture script
// (the including test defines TEP_NIX_FIXTURE_SCRIPT). The suite enters a private /nix and builds
// the fixture once; each test starts from an empty store, with Nix's configuration and cache
// directories of its own under `dir_`.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tests/support/private_nix.hpp"
#include "tests/support/temp_dir.hpp"

namespace test_support {

class NixCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixture_ = new TempDir();
    skip_reason_ = enter_private_nix(fixture_->path() / "no-config");
    if (skip_reason_.empty()) build_error_ = build_nix_fixture(TEP_NIX_FIXTURE_SCRIPT, fx());
  }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }

  // A suite's own SetUp calls this first and stops when the test was skipped or failed here.
  void SetUp() override {
    if (setup_failed(skip_reason_)) FAIL() << skip_reason_;
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    ASSERT_TRUE(build_error_.empty()) << "the fixture script failed:\n" << build_error_;
    ASSERT_EQ(fresh_nix_store(), "");
    ::setenv("XDG_CACHE_HOME", (dir_ / "xdg").c_str(), 1);
    ::setenv("NIX_CONF_DIR", (dir_ / "conf").c_str(), 1);
    std::filesystem::create_directories(dir_ / "conf");
  }
  bool ready() const { return !IsSkipped() && !HasFailure(); }

  // The fixture: its cache, its nix.conf, keys and the list of its store paths.
  static std::filesystem::path fx() { return fixture_->path() / "fx"; }

  TempDir dir_;

 private:
  static inline TempDir* fixture_ = nullptr;
  static inline std::string skip_reason_;
  static inline std::string build_error_;
};

}  // namespace test_support
