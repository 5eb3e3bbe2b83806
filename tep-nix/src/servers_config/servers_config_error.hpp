// The error of loading the server registry.
#pragma once

#include <string>
#include <vector>

#include "platform/core/error.hpp"

namespace tep_nix {

// Fields (paths already rendered for display): NoConfig (runtime path, default path),
// NoConfigAfterQuarantine (runtime path, the quarantine path it was moved to, default path),
// DefaultInvalid (path, reason), the others the path and, as the cause, an operating-system
// error (the JSON reader's error for DefaultParse).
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

  ServersConfigError(Kind kind, std::vector<platform::Field> fields,
                     platform::ErrorPtr source = nullptr);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

}  // namespace tep_nix
