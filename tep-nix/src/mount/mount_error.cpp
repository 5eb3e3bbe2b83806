/*
 * Gives each MountError kind its message template and debug shape through a row table indexed by
 * the kind's underlying value.
 */
#include "tep-nix/src/mount/mount_error.hpp"

#include <utility>

namespace tep_nix {

namespace {

using platform::Shape;
using platform::VariantRow;

// Rows must stay in the order of MountError::Kind, because the constructor indexes them by value.
// The third entry names the field in the debug form ("path"). Tuple shape prints
// ReadMountInfo(cause) instead of braces.
constexpr VariantRow kMountRows[] = {
    {"TargetNotDirectory", "mount target '{}' exists but is not a directory", "path"},
    {"MkdirTarget", "failed to create mount target '{}': {}", "path"},
    {"ReadMountInfo", "failed to read /proc/self/mountinfo: {}", "", Shape::Tuple},
    {"MountSyscall", "bind mount syscall failed: {}"},
};
// This checks only the row count against the last kind, not that each row is in its place.
static_assert(std::size(kMountRows) == std::to_underlying(MountError::Kind::MountSyscall) + 1);

}  // namespace

MountError::MountError(Kind kind, std::vector<platform::Field> fields, platform::ErrorPtr cause)
    : VariantError(kMountRows[std::to_underlying(kind)], std::move(fields), std::move(cause)),
      kind_(kind) {}

}  // namespace tep_nix
