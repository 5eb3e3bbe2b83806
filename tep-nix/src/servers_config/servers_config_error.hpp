// The error of loading the server registry.
#pragma once

#include <string>

#include "platform/core/error.hpp"

namespace tep_nix {

class ServersConfigError final : public platform::VariantError {
 public:
  enum class Kind {
    RuntimeRead,
    Quarantine,
    NoConfig,
    NoConfigAfterQuarantine,
    DefaultRead,
    DefaultParse,
    DefaultInvalid
  };

  // Paths are already rendered for display; `source` is an operating-system error (the JSON
  // reader's error for DefaultParse).
  static ServersConfigError runtime_read(std::string path, platform::ErrorPtr source);
  static ServersConfigError quarantine(std::string path, platform::ErrorPtr source);
  static ServersConfigError no_config(std::string runtime_path, std::string default_path);
  // The runtime file did not parse and was moved to `quarantine_path`; no default file exists.
  static ServersConfigError no_config_after_quarantine(std::string runtime_path,
                                                       std::string quarantine_path,
                                                       std::string default_path);
  static ServersConfigError default_read(std::string path, platform::ErrorPtr source);
  static ServersConfigError default_parse(std::string path, platform::ErrorPtr source);
  static ServersConfigError default_invalid(std::string path, std::string reason);

  Kind kind() const { return kind_; }

 private:
  ServersConfigError(Kind kind, std::string variant, std::string message,
                     std::vector<platform::DebugField> fields, platform::ErrorPtr cause = nullptr)
      : VariantError(std::move(variant), std::move(message), std::move(fields), std::move(cause)),
        kind_(kind) {}
  static ServersConfigError with_source(Kind kind, const char* variant, const char* what,
                                        std::string path, platform::ErrorPtr source);

  Kind kind_;
};

}  // namespace tep_nix
