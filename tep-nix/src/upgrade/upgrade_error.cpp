/*
 * Builds UpgradeError values from a row table indexed by Kind. Each row gives the variant name,
 * message template, field names and shape. StorePaths and BuildProfile are Transparent with empty
 * texts, so the wrapped error's message and cause show through. NotEnoughSpace fills its template
 * from three numeric fields.
 */
#include "tep-nix/src/upgrade/upgrade_error.hpp"

#include <utility>

namespace tep_nix {

namespace {

using platform::Shape;

// Row order must follow the Kind enumerators, since the constructor indexes by the underlying
// value. The placeholders index the fields: {0} free, {1} required, {2} unpacked.
constexpr platform::VariantRow kUpgradeRows[] = {
    {"StorePaths", "", "", Shape::Transparent},
    {"BuildProfile", "", "", Shape::Transparent},
    {"NotEnoughSpace",
     "not enough space in the store: {1} bytes required ({2} unpacked plus headroom), {0} free",
     "free_bytes required_bytes unpacked_bytes"},
};
// Ties the table length to the Kinds up to NotEnoughSpace, so indexing by any of them stays in
// range.
static_assert(std::size(kUpgradeRows) ==
              std::to_underlying(UpgradeError::Kind::NotEnoughSpace) + 1);

}  // namespace

UpgradeError::UpgradeError(Kind kind, std::vector<platform::Field> fields, platform::ErrorPtr inner)
    : VariantError(kUpgradeRows[std::to_underlying(kind)], std::move(fields), std::move(inner)),
      kind_(kind) {}

UpgradeError UpgradeError::not_enough_space(std::uint64_t free_bytes, std::uint64_t required_bytes,
                                            std::uint64_t unpacked_bytes) {
  using platform::Field;
  // Field order matches the placeholder numbers in the NotEnoughSpace row.
  return UpgradeError(
      Kind::NotEnoughSpace,
      {Field::number(free_bytes), Field::number(required_bytes), Field::number(unpacked_bytes)});
}

}  // namespace tep_nix
