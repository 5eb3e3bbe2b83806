// The errors of building a generation, locking the profile, listing and running hooks and
// writing a generation's manifest. They nest: ProfileBuildError wraps HookError (which wraps
// HookListError) and ManifestWriteError (which wraps ProfileFsError). Every `path` is display
// text (invalid UTF-8 replaced); every `source` is the operating-system error and the cause.
#pragma once

#include <cstdint>
#include <string>

#include "platform/core/error.hpp"
#include "tep-nix/src/profile/variant_base.hpp"

namespace tep_nix {

// One file-system step inside a generation tree. Messages quote paths with backticks.
class ProfileFsError final : public ProfileVariantError {
 public:
  enum class Kind {
    InvalidRelativePath,
    CreateDir,
    Stat,
    NotDirectory,
    ReadLink,
    ReadDir,
    Remove,
    CreateSymlink,
    TargetIsDirectory,
    Write,
    SetPermissions,
  };

  static ProfileFsError invalid_relative_path(std::string path);
  static ProfileFsError create_dir(std::string path, platform::OsError source);
  static ProfileFsError stat(std::string path, platform::OsError source);
  static ProfileFsError not_directory(std::string path);
  static ProfileFsError read_link(std::string path, platform::OsError source);
  static ProfileFsError read_dir(std::string path, platform::OsError source);
  static ProfileFsError remove(std::string path, platform::OsError source);
  static ProfileFsError create_symlink(std::string path, platform::OsError source);
  static ProfileFsError target_is_directory(std::string path);
  static ProfileFsError write(std::string path, platform::OsError source);
  static ProfileFsError set_permissions(std::string path, platform::OsError source);

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }

 private:
  ProfileFsError(Kind kind, const char* variant, std::string path, std::string message,
                 platform::ErrorPtr cause);
  static ProfileFsError with_source(Kind kind, const char* variant, const char* what,
                                    std::string path, platform::OsError source);
  static ProfileFsError without_source(Kind kind, const char* variant, const char* what,
                                       std::string path);

  Kind kind_;
  std::string path_;
};

// Writing a generation's `manifest`. `Write` exists for completeness: the writer reports every
// file-system failure as `WriteGenerated`.
class ManifestWriteError final : public ProfileVariantError {
 public:
  enum class Kind { Serialize, Write, WriteGenerated };

  static ManifestWriteError serialize(platform::ErrorPtr writer_error);
  static ManifestWriteError write(std::string path, platform::OsError source);
  static ManifestWriteError write_generated(std::string path, ProfileFsError source);

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }

 private:
  ManifestWriteError(Kind kind, std::string variant, std::string path, std::string message,
                     std::vector<platform::DebugField> fields, platform::ErrorPtr cause);
  ManifestWriteError(Kind kind, std::string variant, std::string message, Tuple field,
                     platform::ErrorPtr cause)
      : ProfileVariantError(std::move(variant), std::move(message), std::move(field),
                            std::move(cause)),
        kind_(kind) {}

  Kind kind_;
  std::string path_;
};

// Listing a hooks directory. Messages quote paths with single quotes. It travels only inside
// HookError::ListEntries.
class HookListError final : public ProfileVariantError {
 public:
  enum class Kind { ReadDir, Stat, NotExecutable, NonUtf8Name };

  // `path` is the hooks directory.
  static HookListError read_dir(std::string path, platform::OsError source);
  // `path` is the entry's path for these three.
  static HookListError stat(std::string path, platform::OsError source);
  static HookListError not_executable(std::string path);
  static HookListError non_utf8_name(std::string path);

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }

 private:
  HookListError(Kind kind, const char* variant, std::string path, std::string message,
                platform::ErrorPtr cause);
  Kind kind_;
  std::string path_;
};

// Running a generation's hooks. `hook` is the hook's file name; `output` its output summary.
class HookError final : public ProfileVariantError {
 public:
  enum class Kind { HookFailed, HookSignaled, Execute, ListEntries };

  static HookError hook_failed(std::string hook, std::int32_t exit_code, std::string output);
  static HookError hook_signaled(std::string hook, std::string output);
  static HookError execute(std::string hook, platform::OsError source);
  // Shows the listing error's message unchanged; its cause is the listing error's own cause.
  static HookError list_entries(HookListError inner);

  Kind kind() const { return kind_; }

 private:
  HookError(Kind kind, const char* variant, std::string message,
            std::vector<platform::DebugField> fields, platform::ErrorPtr cause);
  HookError(Kind kind, const char* variant, platform::ErrorPtr wrapped)
      : ProfileVariantError(variant, std::move(wrapped), kTransparent), kind_(kind) {}
  Kind kind_;
};

// Building a generation and taking the profile lock. Messages quote paths with single quotes.
class ProfileBuildError final : public ProfileVariantError {
 public:
  enum class Kind {
    Conflict,
    CreateDir,
    RemoveDir,
    CreateSymlink,
    ReadStorePath,
    StatStorePath,
    SymlinkCycle,
    Hooks,
    Manifest,
    Rename,
    Sync,
    ReadDir,
    Lock,
    // The profile already holds generation 4294967295: the next number would wrap.
    GenerationOverflow,
  };

  static ProfileBuildError conflict(std::string path, std::string pkg_a, std::string pkg_b);
  static ProfileBuildError create_dir(std::string path, platform::OsError source);
  static ProfileBuildError remove_dir(std::string path, platform::OsError source);
  static ProfileBuildError create_symlink(std::string path, platform::OsError source);
  static ProfileBuildError read_store_path(std::string path, platform::OsError source);
  static ProfileBuildError stat_store_path(std::string path, platform::OsError source);
  static ProfileBuildError symlink_cycle(std::string path);
  static ProfileBuildError hooks(HookError source);
  static ProfileBuildError manifest(ManifestWriteError source);
  static ProfileBuildError rename(platform::OsError source);
  static ProfileBuildError sync(std::string path, platform::OsError source);
  static ProfileBuildError read_dir(platform::OsError source);
  static ProfileBuildError lock(platform::OsError source);
  // `path` is the profile directory.
  static ProfileBuildError generation_overflow(std::string path);

  Kind kind() const { return kind_; }
  // The `path` field; empty for the variants without one.
  const std::string& path() const { return path_; }

 private:
  ProfileBuildError(Kind kind, const char* variant, std::string path, std::string message,
                    std::vector<platform::DebugField> fields, platform::ErrorPtr cause);
  ProfileBuildError(Kind kind, const char* variant, std::string message, Tuple field,
                    platform::ErrorPtr cause)
      : ProfileVariantError(variant, std::move(message), std::move(field), std::move(cause)),
        kind_(kind) {}
  static ProfileBuildError path_and_source(Kind kind, const char* variant, const char* what,
                                           std::string path, platform::OsError source);
  static ProfileBuildError source_only(Kind kind, const char* variant, const char* what,
                                       platform::OsError source);

  Kind kind_;
  std::string path_;
};

}  // namespace tep_nix
