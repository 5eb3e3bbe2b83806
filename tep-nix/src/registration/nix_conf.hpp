// Registration of a binary cache in nix.conf: its URL joins the `extra-substituters` line and
// its public key the `extra-trusted-public-keys` line; every other line stays as it is.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"
#include "tep-nix/src/fs_sync/registry_write_error.hpp"

namespace tep_nix {

inline constexpr std::string_view kSubstitutersKey = "extra-substituters";
inline constexpr std::string_view kTrustedKeysKey = "extra-trusted-public-keys";

// A value that cannot be one token of a nix.conf line: empty, not UTF-8, or holding white
// space, a control character or '#' (each would change what the line says).
class NixConfValueError final : public platform::VariantError {
 public:
  // `what` names the value for people: "cache URL" or "cache public key".
  static NixConfValueError invalid(std::string what, std::string value, std::string reason);

 private:
  using VariantError::VariantError;
};

std::expected<void, NixConfValueError> check_nix_conf_value(std::string_view what,
                                                            std::string_view value);

// The new text of nix.conf for `old_text` (valid UTF-8); equal to `old_text` when nothing
// changes. Lines end with '\n'; a trailing '#' comment of an edited line stays after the values;
// a key under the new key's name but different from it is dropped from every trusted-keys line.
std::string add_nix_conf_substituter(std::string_view old_text, std::string_view cache_url,
                                     std::string_view public_key);

// Checks both values before any file is read (NixConfValueError), then holds the edit lock on
// "<nix.conf>.lock" while it reads the file (a missing file is empty; RegistryWriteError::Read
// otherwise) and replaces it durably through "conf.tmp" only when the text changes
// (RegistryWriteError::Write).
platform::Result<void> write_nix_conf_substituters(const std::filesystem::path& nix_conf,
                                                   std::string_view cache_url,
                                                   std::string_view public_key);

}  // namespace tep_nix
