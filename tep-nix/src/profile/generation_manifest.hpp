// The `manifest` file of a generation directory: read from a generation chosen by path, through
// `current`, as the newest or by number; written into a generation under construction.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tep-nix/src/manifest/manifest.hpp"
#include "tep-nix/src/profile/profile_errors.hpp"

namespace tep_nix {

inline constexpr std::string_view kManifestFileName = "manifest";

// Reading a generation's manifest. Fields: Read and Parse (none; the I/O error, an OsError or
// the invalid-UTF-8 error, or the JSON reader's error), CurrentNotFound (the profile directory
// joined with `current`), GenerationNotFound (the number, the path), ScanGenerations (none;
// the ProfileBuildError). Its table is in profile_errors.cpp.
class GenerationError final : public platform::VariantError {
 public:
  enum class Kind { Read, Parse, CurrentNotFound, GenerationNotFound, ScanGenerations };

  GenerationError(Kind kind, std::vector<platform::Field> fields,
                  platform::ErrorPtr source = nullptr);
  Kind kind() const { return kind_; }
  // The `path` field of CurrentNotFound and GenerationNotFound, else empty.
  const std::string& path() const { return field(kind_ == Kind::GenerationNotFound ? 1 : 0); }

 private:
  Kind kind_;
};

// Read (any I/O failure, a missing file and invalid UTF-8 included) or Parse.
std::expected<Manifest, GenerationError> read_generation_manifest(
    const std::filesystem::path& generation_dir);

// The manifest of the generation `current` names: CurrentNotFound when `current` cannot be
// examined (missing or dangling), else Read or Parse.
std::expected<Manifest, GenerationError> read_current_generation_manifest(
    const std::filesystem::path& profile_dir);

// The manifest of the highest-numbered `<N>-link` by name alone: a newest entry that is
// dangling or lacks its manifest fails rather than falling back to an older generation.
// nullopt when the profile has no generation (or does not exist).
std::expected<std::optional<Manifest>, GenerationError> read_latest_generation_manifest(
    const std::filesystem::path& profile_dir);

// GenerationNotFound when `<n>-link` cannot be examined, else Read or Parse.
std::expected<Manifest, GenerationError> read_numbered_generation_manifest(
    const std::filesystem::path& profile_dir, std::uint32_t n);

// Writes the rendered manifest into `generation_dir/manifest` (mode 0644), replacing a file
// or a link to a file of that name. Not synced: the build syncs the whole generation.
std::expected<void, ManifestWriteError> write_generation_manifest(
    const std::filesystem::path& generation_dir, const Manifest& manifest);

// Writes `bytes` at `root/rel`, turning each parent that is a link to a directory into a real
// directory of links to that directory's entries, and replacing (never writing through) a
// non-directory leaf. The file ends with mode 0644 whatever the umask.
std::expected<void, ProfileFsError> write_generated_file(const std::filesystem::path& root,
                                                         const std::filesystem::path& rel,
                                                         std::string_view bytes);

// The components of a relative path: repeated '/' collapse, a trailing '/' and inner "."
// components are dropped; a leading '/', a leading "." or any ".." is InvalidRelativePath.
std::expected<std::vector<std::string>, ProfileFsError> relative_path_components(
    const std::filesystem::path& rel);

}  // namespace tep_nix
