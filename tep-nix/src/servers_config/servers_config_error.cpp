#include "tep-nix/src/servers_config/servers_config_error.hpp"

#include <iterator>
#include <utility>

namespace tep_nix {
namespace {

constexpr platform::VariantRow kRows[] = {
    {"RuntimeRead", "failed to read servers config {}: {}", "path"},
    {"Quarantine", "failed to quarantine corrupt servers config {}: {}", "path"},
    {"NoConfig", "no servers configuration available: neither {} nor {} exists",
     "runtime_path default_path"},
    {"NoConfigAfterQuarantine",
     "no servers configuration available: {} could not be parsed and was moved to {}, and {} does "
     "not exist",
     "runtime_path quarantine_path default_path"},
    {"DefaultRead", "failed to read default servers config {}: {}", "path"},
    {"DefaultParse", "failed to parse default servers config {}: {}", "path"},
    {"DefaultInvalid", "invalid default servers config {}: {}", "path reason"},
};
static_assert(std::size(kRows) == std::to_underlying(ServersConfigError::Kind::DefaultInvalid) + 1);

}  // namespace

ServersConfigError::ServersConfigError(Kind kind, std::vector<platform::Field> fields,
                                       platform::ErrorPtr source)
    : VariantError(kRows[std::to_underlying(kind)], std::move(fields), std::move(source)),
      kind_(kind) {}

}  // namespace tep_nix
