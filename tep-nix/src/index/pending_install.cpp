/*
 * Reads the pending-install file. Its bytes are loaded under the index size cap and parsed as JSON
 * into PendingInstall through read_value, and any failure is wrapped in a PendingInstallError
 * whose kind tells a read failure from a parse failure.
 */
#include "tep-nix/src/index/pending_install.hpp"

#include <iterator>
#include <optional>

#include "platform/json/parse.hpp"
#include "tep-nix/src/index/fetch.hpp"

namespace tep_nix {

namespace json = platform::json;

namespace {

constexpr platform::VariantRow kRows[] = {
    {"Io", "reading pending-install file: {}", "", platform::Shape::Tuple},
    {"Parse", "parsing pending-install file: {}", "", platform::Shape::Tuple},
};
// There is one row per Kind, indexed by its value, so adding a Kind without a row fails to
// compile.
static_assert(std::size(kRows) == std::to_underlying(PendingInstallError::Kind::Parse) + 1);

}  // namespace

PendingInstallError::PendingInstallError(Kind kind, platform::ErrorPtr source)
    : VariantError(kRows[std::to_underlying(kind)], {}, std::move(source)), kind_(kind) {}

json::Status read_value(const json::Value& v, PendingInstall& out) {
  std::optional<std::vector<std::string>> install;
  auto status = json::read_record(v, "PendingInstall", {json::field("install", install)});
  if (!status) return status;
  // An absent install list reads as an empty one.
  out.install = std::move(install).value_or(std::vector<std::string>{});
  return {};
}

std::expected<PendingInstall, PendingInstallError> parse_pending_install(std::string_view text) {
  auto parsed = json::parse_as<PendingInstall>(text);
  if (!parsed)
    return std::unexpected(
        PendingInstallError(PendingInstallError::Kind::Parse, platform::share(parsed.error())));
  return std::move(*parsed);
}

std::expected<PendingInstall, PendingInstallError> read_pending_install(
    const std::filesystem::path& path) {
  // A read failure becomes Io here, while any failure from parse_pending_install is Parse.
  auto text = read_local_bytes(path, kMaxIndexBytes);
  if (!text)
    return std::unexpected(
        PendingInstallError(PendingInstallError::Kind::Io, platform::share(text.error())));
  return parse_pending_install(*text);
}

}  // namespace tep_nix
