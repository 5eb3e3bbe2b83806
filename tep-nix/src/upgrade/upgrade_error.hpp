// The error of a profile change and of the generation build it runs.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/core/error.hpp"

namespace tep_nix {

// Fields: StorePaths and BuildProfile (none; the RealiseError or ProfileBuildError, whose
// message and cause they show unchanged); NotEnoughSpace (free, required and unpacked bytes).
class UpgradeError final : public platform::VariantError {
 public:
  enum class Kind { StorePaths, BuildProfile, NotEnoughSpace };

  UpgradeError(Kind kind, std::vector<platform::Field> fields, platform::ErrorPtr inner = nullptr);
  static UpgradeError not_enough_space(std::uint64_t free_bytes, std::uint64_t required_bytes,
                                       std::uint64_t unpacked_bytes);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

}  // namespace tep_nix
