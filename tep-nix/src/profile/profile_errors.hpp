// The errors of building a generation, locking the profile, listing and running hooks and
// writing a generation's manifest. They nest: ProfileBuildError wraps HookError (which wraps
// HookListError) and ManifestWriteError (which wraps ProfileFsError). Every `path` is display
// text (invalid UTF-8 replaced); every `source` is the operating-system error and the cause.
// Each type's variants, messages and fields are the rows of its table in profile_errors.cpp.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.hpp"

namespace tep_nix {

// One file-system step inside a generation tree. Messages quote paths with backticks.
class ProfileFsError final : public platform::VariantError {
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

  // `source` is given exactly for the variants whose message ends with the OS error.
  ProfileFsError(Kind kind, std::string path, std::optional<platform::OsError> source = {});
  Kind kind() const { return kind_; }
  const std::string& path() const { return field(0); }

 private:
  Kind kind_;
};

// Writing a generation's `manifest`: Serialize (no fields, the writer's error), Write (path,
// an OsError), WriteGenerated (path, a ProfileFsError). The writer reports every file-system
// failure as WriteGenerated.
class ManifestWriteError final : public platform::VariantError {
 public:
  enum class Kind { Serialize, Write, WriteGenerated };

  ManifestWriteError(Kind kind, std::vector<platform::Field> fields, platform::ErrorPtr source);
  Kind kind() const { return kind_; }
  const std::string& path() const { return field(0); }

 private:
  Kind kind_;
};

// Listing a hooks directory: the fields are the path (the hooks directory for ReadDir, the
// entry's path for the others) and the OsError for ReadDir and Stat. Messages quote paths with
// single quotes. It travels only inside HookError::ListEntries.
class HookListError final : public platform::VariantError {
 public:
  enum class Kind { ReadDir, Stat, NotExecutable, NonUtf8Name };

  HookListError(Kind kind, std::string path, std::optional<platform::OsError> source = {});
  Kind kind() const { return kind_; }
  const std::string& path() const { return field(0); }

 private:
  Kind kind_;
};

// Running a generation's hooks. Fields: HookFailed (hook, exit code, output), HookSignaled
// (hook, output), Execute (hook; an OsError), ListEntries (none; the HookListError, shown
// unchanged, its cause the listing error's own). `hook` is the hook's file name.
class HookError final : public platform::VariantError {
 public:
  enum class Kind { HookFailed, HookSignaled, Execute, ListEntries };

  HookError(Kind kind, std::vector<platform::Field> fields, platform::ErrorPtr source = nullptr);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Building a generation and taking the profile lock. Messages quote paths with single quotes.
// Fields: Conflict (path, pkg_a, pkg_b); Rename, ReadDir, Lock (none; an OsError); Hooks and
// Manifest (none; the HookError or ManifestWriteError); the others the path (the profile
// directory for GenerationOverflow) and, where the message ends with it, an OsError.
class ProfileBuildError final : public platform::VariantError {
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

  ProfileBuildError(Kind kind, std::vector<platform::Field> fields,
                    platform::ErrorPtr source = nullptr);
  Kind kind() const { return kind_; }
  // The `path` field; empty for the variants without one.
  const std::string& path() const { return field(0); }

 private:
  Kind kind_;
};

}  // namespace tep_nix
