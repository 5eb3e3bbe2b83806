/*
 * Maps each RegistryWriteError kind to one row of a message table, picked by the kind's enum
 * value. The base VariantError then formats the message from that row, the given fields and the
 * optional source.
 */
#include "tep-nix/src/fs_sync/registry_write_error.hpp"

#include <iterator>
#include <utility>

namespace tep_nix {
namespace {

// Indexed by Kind's underlying value, so the rows must stay in the enum's order. Load's
// Transparent row has no text of its own.
constexpr platform::VariantRow kRows[] = {
    {"Read", "failed to read {}: {}", "path"},
    {"Parse", "failed to parse {}: {}", "path"},
    {"Serialize", "failed to serialize {}: {}", "path"},
    {"Write", "failed to write {}: {}", "path"},
    {"Load", "", "", platform::Shape::Transparent},
    {"FactoryIdCollision",
     "server id '{}' collides with the factory server id; pick a different --id", "id"},
    {"FactoryBaseUrlRequired",
     "registering '{}' seeds or updates the factory entry; --factory-base-url is required", "id"},
};
// Fails the build if a Kind is added without a row, since the table needs exactly one entry per
// enumerator up to the last.
static_assert(std::size(kRows) ==
              std::to_underlying(RegistryWriteError::Kind::FactoryBaseUrlRequired) + 1);

}  // namespace

RegistryWriteError::RegistryWriteError(Kind kind, std::vector<platform::Field> fields,
                                       platform::ErrorPtr source)
    : VariantError(kRows[std::to_underlying(kind)], std::move(fields), std::move(source)),
      kind_(kind) {}

}  // namespace tep_nix
