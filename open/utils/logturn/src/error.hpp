// The errors of the rotating writer that carry a text of their own. All others are the
// operating system's (or the compressor's) errors of the failed call.
#pragma once

#include <filesystem>

#include "platform/core/error.hpp"

namespace logturn {

class ShiftError final : public platform::VariantError {
 public:
  enum class Kind {
    NotFound,       // the file to move is missing
    AlreadyExists,  // something stands at the name it would move to
  };

  static platform::ErrorPtr old_path_missing(const std::filesystem::path& path);
  static platform::ErrorPtr new_path_exists(const std::filesystem::path& path);

  Kind kind() const { return kind_; }

 private:
  ShiftError(Kind kind, std::string variant, std::string message,
             std::vector<platform::DebugField> fields)
      : VariantError(std::move(variant), std::move(message), std::move(fields)), kind_(kind) {}

  Kind kind_;
};

}  // namespace logturn
