// The error of reading a generation's manifest.
#pragma once

#include <cstdint>
#include <string>

#include "platform/core/error.hpp"
#include "tep-nix/src/profile/profile_errors.hpp"
#include "tep-nix/src/profile/variant_base.hpp"

namespace tep_nix {

class GenerationError final : public ProfileVariantError {
 public:
  enum class Kind { Read, Parse, CurrentNotFound, GenerationNotFound, ScanGenerations };

  // The I/O error of reading the file (an OsError, or the invalid-UTF-8 error).
  static GenerationError read(platform::ErrorPtr io_error);
  static GenerationError parse(platform::ErrorPtr json_error);
  // `path` is the profile directory joined with `current`.
  static GenerationError current_not_found(std::string path);
  static GenerationError generation_not_found(std::uint32_t generation, std::string path);
  static GenerationError scan_generations(ProfileBuildError source);

  Kind kind() const { return kind_; }
  // The `path` field of CurrentNotFound and GenerationNotFound, else empty.
  const std::string& path() const { return path_; }

 private:
  GenerationError(Kind kind, const char* variant, std::string message, Tuple field,
                  platform::ErrorPtr cause)
      : ProfileVariantError(variant, std::move(message), std::move(field), std::move(cause)),
        kind_(kind) {}
  GenerationError(Kind kind, const char* variant, std::string path, std::string message,
                  std::vector<platform::DebugField> fields)
      : ProfileVariantError(variant, std::move(message), std::move(fields), nullptr),
        kind_(kind),
        path_(std::move(path)) {}

  Kind kind_;
  std::string path_;
};

}  // namespace tep_nix
