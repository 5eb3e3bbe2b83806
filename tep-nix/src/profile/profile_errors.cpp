#include "tep-nix/src/profile/profile_errors.hpp"

#include <memory>

namespace tep_nix {

using platform::debug_str;
using platform::DebugField;
using platform::ErrorPtr;
using platform::OsError;

namespace {

ErrorPtr os_ptr(const OsError& e) { return std::make_shared<const OsError>(e); }

}  // namespace

// ---- ProfileFsError ----

ProfileFsError::ProfileFsError(Kind kind, const char* variant, std::string path,
                               std::string message, ErrorPtr cause)
    : ProfileVariantError(
          variant, std::move(message),
          cause ? std::vector<DebugField>{{"path", debug_str(path)}, {"source", cause->debug()}}
                : std::vector<DebugField>{{"path", debug_str(path)}},
          cause),
      kind_(kind),
      path_(std::move(path)) {}

ProfileFsError ProfileFsError::with_source(Kind kind, const char* variant, const char* what,
                                           std::string path, OsError source) {
  std::string message = std::string("failed to ") + what + " `" + path + "`: " + source.message();
  return ProfileFsError(kind, variant, std::move(path), std::move(message), os_ptr(source));
}

ProfileFsError ProfileFsError::without_source(Kind kind, const char* variant, const char* what,
                                              std::string path) {
  std::string message = std::string(what) + " `" + path + "`";
  return ProfileFsError(kind, variant, std::move(path), std::move(message), nullptr);
}

ProfileFsError ProfileFsError::invalid_relative_path(std::string path) {
  return without_source(Kind::InvalidRelativePath, "InvalidRelativePath", "invalid relative path",
                        std::move(path));
}
ProfileFsError ProfileFsError::create_dir(std::string path, OsError source) {
  return with_source(Kind::CreateDir, "CreateDir", "create directory", std::move(path), source);
}
ProfileFsError ProfileFsError::stat(std::string path, OsError source) {
  return with_source(Kind::Stat, "Stat", "stat", std::move(path), source);
}
ProfileFsError ProfileFsError::not_directory(std::string path) {
  return without_source(Kind::NotDirectory, "NotDirectory", "path is not a directory",
                        std::move(path));
}
ProfileFsError ProfileFsError::read_link(std::string path, OsError source) {
  return with_source(Kind::ReadLink, "ReadLink", "read symlink", std::move(path), source);
}
ProfileFsError ProfileFsError::read_dir(std::string path, OsError source) {
  return with_source(Kind::ReadDir, "ReadDir", "read directory", std::move(path), source);
}
ProfileFsError ProfileFsError::remove(std::string path, OsError source) {
  return with_source(Kind::Remove, "Remove", "remove", std::move(path), source);
}
ProfileFsError ProfileFsError::create_symlink(std::string path, OsError source) {
  return with_source(Kind::CreateSymlink, "CreateSymlink", "create symlink", std::move(path),
                     source);
}
ProfileFsError ProfileFsError::target_is_directory(std::string path) {
  return without_source(Kind::TargetIsDirectory, "TargetIsDirectory", "target is a directory",
                        std::move(path));
}
ProfileFsError ProfileFsError::write(std::string path, OsError source) {
  return with_source(Kind::Write, "Write", "write", std::move(path), source);
}
ProfileFsError ProfileFsError::set_permissions(std::string path, OsError source) {
  return with_source(Kind::SetPermissions, "SetPermissions", "set permissions", std::move(path),
                     source);
}

// ---- ManifestWriteError ----

ManifestWriteError::ManifestWriteError(Kind kind, std::string variant, std::string path,
                                       std::string message, std::vector<DebugField> fields,
                                       ErrorPtr cause)
    : ProfileVariantError(std::move(variant), std::move(message), std::move(fields),
                          std::move(cause)),
      kind_(kind),
      path_(std::move(path)) {}

ManifestWriteError ManifestWriteError::serialize(ErrorPtr writer_error) {
  std::string message = "failed to serialize manifest: " + writer_error->message();
  std::string inner = writer_error->debug();
  return ManifestWriteError(Kind::Serialize, "Serialize", std::move(message), Tuple{inner},
                            std::move(writer_error));
}

ManifestWriteError ManifestWriteError::write(std::string path, OsError source) {
  std::string message = "failed to write manifest to " + path + ": " + source.message();
  std::vector<DebugField> fields{{"path", debug_str(path)}, {"source", source.debug()}};
  return ManifestWriteError(Kind::Write, "Write", std::move(path), std::move(message),
                            std::move(fields), os_ptr(source));
}

ManifestWriteError ManifestWriteError::write_generated(std::string path, ProfileFsError source) {
  std::string message = "failed to write generated manifest to " + path + ": " + source.message();
  std::vector<DebugField> fields{{"path", debug_str(path)}, {"source", source.debug()}};
  return ManifestWriteError(Kind::WriteGenerated, "WriteGenerated", std::move(path),
                            std::move(message), std::move(fields),
                            std::make_shared<const ProfileFsError>(std::move(source)));
}

// ---- HookListError ----

HookListError::HookListError(Kind kind, const char* variant, std::string path, std::string message,
                             ErrorPtr cause)
    : ProfileVariantError(
          variant, std::move(message),
          cause ? std::vector<DebugField>{{"path", debug_str(path)}, {"source", cause->debug()}}
                : std::vector<DebugField>{{"path", debug_str(path)}},
          cause),
      kind_(kind),
      path_(std::move(path)) {}

HookListError HookListError::read_dir(std::string path, OsError source) {
  std::string message = "failed to read directory '" + path + "': " + source.message();
  return HookListError(Kind::ReadDir, "ReadDir", std::move(path), std::move(message),
                       os_ptr(source));
}
HookListError HookListError::stat(std::string path, OsError source) {
  std::string message = "failed to stat entry '" + path + "': " + source.message();
  return HookListError(Kind::Stat, "Stat", std::move(path), std::move(message), os_ptr(source));
}
HookListError HookListError::not_executable(std::string path) {
  std::string message = "entry '" + path + "' is not a regular executable file";
  return HookListError(Kind::NotExecutable, "NotExecutable", std::move(path), std::move(message),
                       nullptr);
}
HookListError HookListError::non_utf8_name(std::string path) {
  std::string message = "entry '" + path + "' has a non-UTF-8 filename";
  return HookListError(Kind::NonUtf8Name, "NonUtf8Name", std::move(path), std::move(message),
                       nullptr);
}

// ---- HookError ----

HookError::HookError(Kind kind, const char* variant, std::string message,
                     std::vector<DebugField> fields, ErrorPtr cause)
    : ProfileVariantError(variant, std::move(message), std::move(fields), std::move(cause)),
      kind_(kind) {}

HookError HookError::hook_failed(std::string hook, std::int32_t exit_code, std::string output) {
  std::string message =
      "hook '" + hook + "' failed with exit code " + std::to_string(exit_code) + ": " + output;
  std::vector<DebugField> fields{{"hook", debug_str(hook)},
                                 {"exit_code", std::to_string(exit_code)},
                                 {"output", debug_str(output)}};
  return HookError(Kind::HookFailed, "HookFailed", std::move(message), std::move(fields), nullptr);
}

HookError HookError::hook_signaled(std::string hook, std::string output) {
  std::string message = "hook '" + hook + "' was terminated by signal: " + output;
  std::vector<DebugField> fields{{"hook", debug_str(hook)}, {"output", debug_str(output)}};
  return HookError(Kind::HookSignaled, "HookSignaled", std::move(message), std::move(fields),
                   nullptr);
}

HookError HookError::execute(std::string hook, OsError source) {
  std::string message = "failed to execute hook '" + hook + "': " + source.message();
  std::vector<DebugField> fields{{"hook", debug_str(hook)}, {"source", source.debug()}};
  return HookError(Kind::Execute, "Execute", std::move(message), std::move(fields), os_ptr(source));
}

HookError HookError::list_entries(HookListError inner) {
  return HookError(Kind::ListEntries, "ListEntries",
                   std::make_shared<const HookListError>(std::move(inner)));
}

// ---- ProfileBuildError ----

ProfileBuildError::ProfileBuildError(Kind kind, const char* variant, std::string path,
                                     std::string message, std::vector<DebugField> fields,
                                     ErrorPtr cause)
    : ProfileVariantError(variant, std::move(message), std::move(fields), std::move(cause)),
      kind_(kind),
      path_(std::move(path)) {}

ProfileBuildError ProfileBuildError::path_and_source(Kind kind, const char* variant,
                                                     const char* what, std::string path,
                                                     OsError source) {
  std::string message = std::string("failed to ") + what + " '" + path + "': " + source.message();
  std::vector<DebugField> fields{{"path", debug_str(path)}, {"source", source.debug()}};
  return ProfileBuildError(kind, variant, std::move(path), std::move(message), std::move(fields),
                           os_ptr(source));
}

ProfileBuildError ProfileBuildError::source_only(Kind kind, const char* variant, const char* what,
                                                 OsError source) {
  std::string message = std::string(what) + ": " + source.message();
  return ProfileBuildError(kind, variant, "", std::move(message), {{"source", source.debug()}},
                           os_ptr(source));
}

ProfileBuildError ProfileBuildError::conflict(std::string path, std::string pkg_a,
                                              std::string pkg_b) {
  std::string message =
      "symlink conflict at '" + path + "': provided by '" + pkg_a + "' and '" + pkg_b + "'";
  std::vector<DebugField> fields{
      {"path", debug_str(path)}, {"pkg_a", debug_str(pkg_a)}, {"pkg_b", debug_str(pkg_b)}};
  return ProfileBuildError(Kind::Conflict, "Conflict", std::move(path), std::move(message),
                           std::move(fields), nullptr);
}
ProfileBuildError ProfileBuildError::create_dir(std::string path, OsError source) {
  return path_and_source(Kind::CreateDir, "CreateDir", "create directory", std::move(path), source);
}
ProfileBuildError ProfileBuildError::remove_dir(std::string path, OsError source) {
  return path_and_source(Kind::RemoveDir, "RemoveDir", "remove directory", std::move(path), source);
}
ProfileBuildError ProfileBuildError::create_symlink(std::string path, OsError source) {
  return path_and_source(Kind::CreateSymlink, "CreateSymlink", "create symlink", std::move(path),
                         source);
}
ProfileBuildError ProfileBuildError::read_store_path(std::string path, OsError source) {
  return path_and_source(Kind::ReadStorePath, "ReadStorePath", "read store directory",
                         std::move(path), source);
}
ProfileBuildError ProfileBuildError::stat_store_path(std::string path, OsError source) {
  return path_and_source(Kind::StatStorePath, "StatStorePath", "stat store entry", std::move(path),
                         source);
}
ProfileBuildError ProfileBuildError::symlink_cycle(std::string path) {
  std::string message = "symlink cycle detected at '" + path + "'";
  std::vector<DebugField> fields{{"path", debug_str(path)}};
  return ProfileBuildError(Kind::SymlinkCycle, "SymlinkCycle", std::move(path), std::move(message),
                           std::move(fields), nullptr);
}
ProfileBuildError ProfileBuildError::hooks(HookError source) {
  std::string message = "hook execution failed: " + source.message();
  std::string inner = source.debug();
  return ProfileBuildError(Kind::Hooks, "Hooks", std::move(message), Tuple{inner},
                           std::make_shared<const HookError>(std::move(source)));
}
ProfileBuildError ProfileBuildError::manifest(ManifestWriteError source) {
  std::string message = "manifest error: " + source.message();
  std::string inner = source.debug();
  return ProfileBuildError(Kind::Manifest, "Manifest", std::move(message), Tuple{inner},
                           std::make_shared<const ManifestWriteError>(std::move(source)));
}
ProfileBuildError ProfileBuildError::rename(OsError source) {
  return source_only(Kind::Rename, "Rename", "failed to rename generation", source);
}
ProfileBuildError ProfileBuildError::sync(std::string path, OsError source) {
  return path_and_source(Kind::Sync, "Sync", "sync", std::move(path), source);
}
ProfileBuildError ProfileBuildError::read_dir(OsError source) {
  return source_only(Kind::ReadDir, "ReadDir", "failed to read profile directory", source);
}
ProfileBuildError ProfileBuildError::lock(OsError source) {
  return source_only(Kind::Lock, "Lock", "failed to acquire profile lock", source);
}
ProfileBuildError ProfileBuildError::generation_overflow(std::string path) {
  std::string message =
      "no generation number left in '" + path + "': generation 4294967295 already exists";
  std::vector<DebugField> fields{{"path", debug_str(path)}};
  return ProfileBuildError(Kind::GenerationOverflow, "GenerationOverflow", std::move(path),
                           std::move(message), std::move(fields), nullptr);
}

}  // namespace tep_nix
