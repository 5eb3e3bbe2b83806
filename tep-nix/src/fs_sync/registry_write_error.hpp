// The error of updating the server registry and nix.conf.
#pragma once

#include <string>
#include <vector>

#include "platform/core/error.hpp"

namespace tep_nix {

// Fields: Read, Parse, Serialize and Write the path, with an operating-system error (Read,
// Write) or the JSON reader's or writer's error (Parse, Serialize) as the cause; Load none,
// showing exactly what the wrapped ServersConfigError shows; the factory variants the id.
class RegistryWriteError final : public platform::VariantError {
 public:
  enum class Kind {
    Read,
    Parse,
    Serialize,
    Write,
    Load,
    FactoryIdCollision,
    FactoryBaseUrlRequired
  };

  RegistryWriteError(Kind kind, std::vector<platform::Field> fields,
                     platform::ErrorPtr source = nullptr);
  Kind kind() const { return kind_; }
  // The path of Read/Parse/Serialize/Write, the id of the factory variants.
  const std::string& subject() const { return field(0); }

 private:
  Kind kind_;
};

}  // namespace tep_nix
