// Mounting, with errno kept as a value.
#pragma once

#include <expected>
#include <filesystem>

#include "platform/core/error.hpp"

namespace platform {

// mount(2) of `source` on `target` with MS_BIND alone: a plain, non-recursive bind mount, no
// file-system type, no data.
std::expected<void, OsError> bind_mount(const std::filesystem::path& source,
                                        const std::filesystem::path& target);

}  // namespace platform
