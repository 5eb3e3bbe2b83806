/*
 * Builds each profile error type from a constant table of rows, one row per variant. A row holds
 * the variant's name, its message format and its space-separated field names, plus an optional
 * Shape. The `{}` slots take the fields in order, and a last slot, where present, takes the
 * source's message. Every constructor indexes its table by the underlying value of the Kind, so
 * each table must list its rows in the enum's order. The static_asserts check only that the row
 * counts match.
 */
#include "tep-nix/src/profile/profile_errors.hpp"

#include <iterator>
#include <utility>

#include "tep-nix/src/profile/generation_manifest.hpp"

namespace tep_nix {

using platform::Shape;
using platform::VariantRow;

namespace {

// Turns an optional OsError into a shared error pointer, or nullptr when there is none, so
// variants given no OS error have no cause.
platform::ErrorPtr shared(const std::optional<platform::OsError>& source) {
  return source ? platform::share(*source) : nullptr;
}

// Rows follow ProfileFsError::Kind in order: Kind::Stat has value 2 and so selects the third row.
// Paths are quoted with backticks.
constexpr VariantRow kProfileFsRows[] = {
    {"InvalidRelativePath", "invalid relative path `{}`", "path"},
    {"CreateDir", "failed to create directory `{}`: {}", "path"},
    {"Stat", "failed to stat `{}`: {}", "path"},
    {"NotDirectory", "path is not a directory `{}`", "path"},
    {"ReadLink", "failed to read symlink `{}`: {}", "path"},
    {"ReadDir", "failed to read directory `{}`: {}", "path"},
    {"Remove", "failed to remove `{}`: {}", "path"},
    {"CreateSymlink", "failed to create symlink `{}`: {}", "path"},
    {"TargetIsDirectory", "target is a directory `{}`", "path"},
    {"Write", "failed to write `{}`: {}", "path"},
    {"SetPermissions", "failed to set permissions `{}`: {}", "path"},
};
// The count must equal the last enumerator plus one. This catches an added or removed variant but
// not two rows swapped.
static_assert(std::size(kProfileFsRows) ==
              std::to_underlying(ProfileFsError::Kind::SetPermissions) + 1);

// Serialize is a Tuple row with no field names: its debug text is Serialize("...") and its one
// slot is filled by the source.
constexpr VariantRow kManifestWriteRows[] = {
    {"Serialize", "failed to serialize manifest: {}", "", Shape::Tuple},
    {"Write", "failed to write manifest to {}: {}", "path"},
    {"WriteGenerated", "failed to write generated manifest to {}: {}", "path"},
};
static_assert(std::size(kManifestWriteRows) ==
              std::to_underlying(ManifestWriteError::Kind::WriteGenerated) + 1);

// These messages quote paths with single quotes, unlike ProfileFsError's backticks.
constexpr VariantRow kHookListRows[] = {
    {"ReadDir", "failed to read directory '{}': {}", "path"},
    {"Stat", "failed to stat entry '{}': {}", "path"},
    {"NotExecutable", "entry '{}' is not a regular executable file", "path"},
    {"NonUtf8Name", "entry '{}' has a non-UTF-8 filename", "path"},
};
static_assert(std::size(kHookListRows) == std::to_underlying(HookListError::Kind::NonUtf8Name) + 1);

// HookFailed takes three fields, with exit_code given as a number. ListEntries is Transparent with
// an empty format, so the wrapped listing error's message is shown unchanged.
constexpr VariantRow kHookRows[] = {
    {"HookFailed", "hook '{}' failed with exit code {}: {}", "hook exit_code output"},
    {"HookSignaled", "hook '{}' was terminated by signal: {}", "hook output"},
    {"Execute", "failed to execute hook '{}': {}", "hook"},
    {"ListEntries", "", "", Shape::Transparent},
};
static_assert(std::size(kHookRows) == std::to_underlying(HookError::Kind::ListEntries) + 1);

// Rename, ReadDir and Lock have no field names, so the source alone fills their one slot.
// GenerationOverflow has no slot for a source, and the tests give it none.
constexpr VariantRow kProfileBuildRows[] = {
    {"Conflict", "symlink conflict at '{}': provided by '{}' and '{}'", "path pkg_a pkg_b"},
    {"CreateDir", "failed to create directory '{}': {}", "path"},
    {"RemoveDir", "failed to remove directory '{}': {}", "path"},
    {"CreateSymlink", "failed to create symlink '{}': {}", "path"},
    {"ReadStorePath", "failed to read store directory '{}': {}", "path"},
    {"StatStorePath", "failed to stat store entry '{}': {}", "path"},
    {"SymlinkCycle", "symlink cycle detected at '{}'", "path"},
    {"Hooks", "hook execution failed: {}", "", Shape::Tuple},
    {"Manifest", "manifest error: {}", "", Shape::Tuple},
    {"Rename", "failed to rename generation: {}"},
    {"Sync", "failed to sync '{}': {}", "path"},
    {"ReadDir", "failed to read profile directory: {}"},
    {"Lock", "failed to acquire profile lock: {}"},
    {"GenerationOverflow",
     "no generation number left in '{}': generation 4294967295 already exists", "path"},
};
static_assert(std::size(kProfileBuildRows) ==
              std::to_underlying(ProfileBuildError::Kind::GenerationOverflow) + 1);

// These rows quote with backticks, and GenerationNotFound takes the generation before the path.
constexpr VariantRow kGenerationRows[] = {
    {"Read", "manifest read failed: {}", "", Shape::Tuple},
    {"Parse", "manifest parse failed: {}", "", Shape::Tuple},
    {"CurrentNotFound", "current generation not found at `{}`", "path"},
    {"GenerationNotFound", "generation {} not found at `{}`", "generation path"},
    {"ScanGenerations", "failed to scan generations: {}", "", Shape::Tuple},
};
static_assert(std::size(kGenerationRows) ==
              std::to_underlying(GenerationError::Kind::ScanGenerations) + 1);

}  // namespace

// ProfileFsError and HookListError take a single path and an optional OsError. The other types
// take a field vector and an already shared source.
ProfileFsError::ProfileFsError(Kind kind, std::string path, std::optional<platform::OsError> source)
    : VariantError(kProfileFsRows[std::to_underlying(kind)], {std::move(path)}, shared(source)),
      kind_(kind) {}

ManifestWriteError::ManifestWriteError(Kind kind, std::vector<platform::Field> fields,
                                       platform::ErrorPtr source)
    : VariantError(kManifestWriteRows[std::to_underlying(kind)], std::move(fields),
                   std::move(source)),
      kind_(kind) {}

HookListError::HookListError(Kind kind, std::string path, std::optional<platform::OsError> source)
    : VariantError(kHookListRows[std::to_underlying(kind)], {std::move(path)}, shared(source)),
      kind_(kind) {}

HookError::HookError(Kind kind, std::vector<platform::Field> fields, platform::ErrorPtr source)
    : VariantError(kHookRows[std::to_underlying(kind)], std::move(fields), std::move(source)),
      kind_(kind) {}

ProfileBuildError::ProfileBuildError(Kind kind, std::vector<platform::Field> fields,
                                     platform::ErrorPtr source)
    : VariantError(kProfileBuildRows[std::to_underlying(kind)], std::move(fields),
                   std::move(source)),
      kind_(kind) {}

GenerationError::GenerationError(Kind kind, std::vector<platform::Field> fields,
                                 platform::ErrorPtr source)
    : VariantError(kGenerationRows[std::to_underlying(kind)], std::move(fields), std::move(source)),
      kind_(kind) {}

}  // namespace tep_nix
