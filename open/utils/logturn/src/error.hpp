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

  ShiftError(Kind kind, const std::filesystem::path& path);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

}  // namespace logturn
