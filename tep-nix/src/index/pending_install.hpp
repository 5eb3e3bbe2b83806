// The pending-install file named by `upgrade --install-from`: package names that a run
// should install besides the `--install` ones. Only ever read.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/json/record.hpp"

namespace tep_nix {

struct PendingInstall {
  std::vector<std::string> install;  // in file order; absent or null: none
  friend bool operator==(const PendingInstall&, const PendingInstall&) = default;
};

// Io and Parse wrap the reading or the JSON reader's error: `Io(<the wrapped error>)`.
class PendingInstallError final : public platform::VariantError {
 public:
  enum class Kind { Io, Parse };

  PendingInstallError(Kind kind, platform::ErrorPtr source);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

platform::json::Status read_value(const platform::json::Value& v, PendingInstall& out);

std::expected<PendingInstall, PendingInstallError> parse_pending_install(std::string_view text);
// The file is read as a `file://` index is, with the same cap.
std::expected<PendingInstall, PendingInstallError> read_pending_install(
    const std::filesystem::path& path);

}  // namespace tep_nix
