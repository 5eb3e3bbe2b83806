// Shared base of this module's error types: a variant is either a record with named fields or
// a tuple variant wrapping one unnamed value, rendered "Variant(inner)" in debug output.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/core/error.hpp"

namespace tep_nix {

class ProfileVariantError : public platform::VariantError {
 public:
  std::string debug() const override {
    if (tuple_) return variant() + "(" + tuple_debug_ + ")";
    return VariantError::debug();
  }

 protected:
  struct Tuple {
    std::string inner_debug;
  };

  ProfileVariantError(std::string variant, std::string message,
                      std::vector<platform::DebugField> fields, platform::ErrorPtr cause)
      : VariantError(std::move(variant), std::move(message), std::move(fields), std::move(cause)) {}
  ProfileVariantError(std::string variant, std::string message, Tuple field,
                      platform::ErrorPtr cause)
      : VariantError(std::move(variant), std::move(message), {}, std::move(cause)),
        tuple_(true),
        tuple_debug_(std::move(field.inner_debug)) {}
  // Transparent: message and source are the wrapped error's.
  static constexpr bool kTransparent = true;
  ProfileVariantError(std::string variant, platform::ErrorPtr wrapped, bool transparent)
      : VariantError(std::move(variant), "", {}, std::move(wrapped), transparent) {}

 private:
  bool tuple_ = false;
  std::string tuple_debug_;
};

}  // namespace tep_nix
