#include "tep-nix/src/upgrade/upgrade_error.hpp"

#include <memory>
#include <string>

#include "platform/core/text.hpp"

namespace tep_nix {

UpgradeError UpgradeError::store_paths(RealiseError inner) {
  return UpgradeError(Kind::StorePaths, "StorePaths",
                      std::make_shared<const RealiseError>(std::move(inner)));
}

UpgradeError UpgradeError::build_profile(ProfileBuildError inner) {
  return UpgradeError(Kind::BuildProfile, "BuildProfile",
                      std::make_shared<const ProfileBuildError>(std::move(inner)));
}

UpgradeError UpgradeError::not_enough_space(std::uint64_t free_bytes, std::uint64_t required_bytes,
                                            std::uint64_t unpacked_bytes) {
  std::string free = std::to_string(free_bytes), required = std::to_string(required_bytes),
              unpacked = std::to_string(unpacked_bytes);
  return UpgradeError(
      Kind::NotEnoughSpace, "NotEnoughSpace",
      platform::fmt("not enough space in the store: {} bytes required ({} unpacked plus "
                    "headroom), {} free",
                    {required, unpacked, free}),
      {{"free_bytes", free}, {"required_bytes", required}, {"unpacked_bytes", unpacked}});
}

}  // namespace tep_nix
