// A private /nix for tests against the real Nix tools: the test process enters a mount
// namespace of its own and mounts a tmpfs on /nix, so the tools it starts see a fresh store
// under the real /nix/store paths and the machine's /nix is never touched.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace test_support {

// Enters the namespace and mounts the tmpfs (call once, while the process has one thread).
// Clears the Nix settings that the environment could carry and points the configuration
// directories at `no_config`. Returns why the tests must be skipped, or "" when ready.
std::string enter_private_nix(const std::filesystem::path& no_config);

// Runs this test program again as the first process of a new PID namespace with its own /proc
// (`unshare -m -p -f --mount-proc`), so that Nix's collector finds no roots in the machine's
// other processes. Call it before anything else happens (a namespace-scope initializer); it
// returns "" inside the namespace, and otherwise only when the new run cannot start (why).
std::string reexec_in_pid_namespace();

// A root machine must be able to make the namespaces: the reasons above that begin with this
// prefix are failures there, and a suite fails on them instead of skipping.
inline constexpr std::string_view kSetupFailed = "set-up failed: ";
inline bool setup_failed(std::string_view reason) { return reason.starts_with(kSetupFailed); }

// Runs the fixture script into `fixture_dir`; returns its error output, or "" on success.
std::string build_nix_fixture(const std::string& script, const std::filesystem::path& fixture_dir);

// Replaces /nix by a fresh empty tmpfs; "" on success.
std::string fresh_nix_store();

}  // namespace test_support
