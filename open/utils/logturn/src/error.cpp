/*
 * Builds ShiftError messages from a row table indexed by the Kind value, and each row's pattern
 * takes the displayed path. The static_assert fails the build when the row count differs from the
 * last Kind's value plus one.
 */
#include "open/utils/logturn/src/error.hpp"

#include <iterator>
#include <utility>

#include "platform/core/text.hpp"

namespace logturn {
namespace {

constexpr platform::VariantRow kRows[] = {
    {"ShiftError::OldPathMissing", "BUG: expected old path to exist: {}", "path"},
    {"ShiftError::NewPathExists", "BUG: expected new path not to exist: {}", "path"},
};
static_assert(std::size(kRows) == std::to_underlying(ShiftError::Kind::AlreadyExists) + 1);

}  // namespace

ShiftError::ShiftError(Kind kind, const std::filesystem::path& path)
    : VariantError(kRows[std::to_underlying(kind)], {platform::display_path(path)}), kind_(kind) {}

}  // namespace logturn
