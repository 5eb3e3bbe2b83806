// The error of a profile change and of the generation build it runs.
#pragma once

#include <cstdint>

#include "platform/core/error.hpp"
#include "tep-nix/src/profile/profile_errors.hpp"
#include "tep-nix/src/store/realise_error.hpp"

namespace tep_nix {

class UpgradeError final : public platform::VariantError {
 public:
  enum class Kind { StorePaths, BuildProfile, NotEnoughSpace };

  // Transparent: the message and the cause are the wrapped error's.
  static UpgradeError store_paths(RealiseError inner);
  // Transparent, as above.
  static UpgradeError build_profile(ProfileBuildError inner);
  static UpgradeError not_enough_space(std::uint64_t free_bytes, std::uint64_t required_bytes,
                                       std::uint64_t unpacked_bytes);

  Kind kind() const { return kind_; }
  // The wrapped error of StorePaths and BuildProfile; nullptr otherwise.
  const platform::Error* inner() const { return cause().get(); }

 private:
  UpgradeError(Kind kind, const char* variant, platform::ErrorPtr wrapped)
      : VariantError(variant, "", {}, std::move(wrapped), true), kind_(kind) {}
  UpgradeError(Kind kind, const char* variant, std::string message,
               std::vector<platform::DebugField> fields)
      : VariantError(variant, std::move(message), std::move(fields)), kind_(kind) {}

  Kind kind_;
};

}  // namespace tep_nix
