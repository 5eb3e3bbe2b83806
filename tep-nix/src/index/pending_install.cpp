#include "tep-nix/src/index/pending_install.hpp"

#include <optional>

#include "platform/fs/fs.hpp"
#include "platform/json/parse.hpp"

namespace tep_nix {

namespace json = platform::json;

PendingInstallError PendingInstallError::io(platform::ErrorPtr source) {
  std::string message = "reading pending-install file: " + source->message();
  return PendingInstallError(Kind::Io, "Io", std::move(message), source);
}

PendingInstallError PendingInstallError::parse(platform::ErrorPtr source) {
  std::string message = "parsing pending-install file: " + source->message();
  return PendingInstallError(Kind::Parse, "Parse", std::move(message), source);
}

std::string PendingInstallError::debug() const { return variant() + "(" + cause()->debug() + ")"; }

json::Status read_value(const json::Value& v, PendingInstall& out) {
  std::optional<std::vector<std::string>> install;
  auto status = json::read_record(v, "PendingInstall", {json::field("install", install)});
  if (!status) return status;
  out.install = std::move(install).value_or(std::vector<std::string>{});
  return {};
}

std::expected<PendingInstall, PendingInstallError> parse_pending_install(std::string_view text) {
  auto parsed = json::parse_as<PendingInstall>(text);
  if (!parsed) return std::unexpected(PendingInstallError::parse(parsed.error().ptr()));
  return std::move(*parsed);
}

std::expected<PendingInstall, PendingInstallError> read_pending_install(
    const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text)
    return std::unexpected(
        PendingInstallError::io(std::make_shared<const platform::OsError>(text.error())));
  return parse_pending_install(*text);
}

}  // namespace tep_nix
