// The error of updating the server registry and nix.conf.
#pragma once

#include <string>

#include "platform/core/error.hpp"

namespace tep_nix {

class RegistryWriteError final : public platform::VariantError {
 public:
  enum class Kind { Read, Parse, Serialize, Write, Load, FactoryIdCollision, FactoryBaseUrlRequired };

  // `source` is an operating-system error for Read and Write, the JSON reader's or writer's
  // error for Parse and Serialize.
  static RegistryWriteError read(std::string path, platform::ErrorPtr source);
  static RegistryWriteError parse(std::string path, platform::ErrorPtr source);
  static RegistryWriteError serialize(std::string path, platform::ErrorPtr source);
  static RegistryWriteError write(std::string path, platform::ErrorPtr source);
  // Transparent: shows exactly what the wrapped ServersConfigError shows.
  static RegistryWriteError load(platform::ErrorPtr servers_config_error);
  static RegistryWriteError factory_id_collision(std::string id);
  static RegistryWriteError factory_base_url_required(std::string id);

  Kind kind() const { return kind_; }
  // The path of Read/Parse/Serialize/Write, the id of the factory variants.
  const std::string& subject() const { return subject_; }

 private:
  RegistryWriteError(Kind kind, std::string subject, std::string variant, std::string message,
                     std::vector<platform::DebugField> fields, platform::ErrorPtr cause,
                     bool transparent = false)
      : VariantError(std::move(variant), std::move(message), std::move(fields), std::move(cause),
                     transparent),
        kind_(kind),
        subject_(std::move(subject)) {}
  static RegistryWriteError with_path(Kind kind, const char* variant, const char* verb,
                                      std::string path, platform::ErrorPtr source);

  Kind kind_;
  std::string subject_;
};

}  // namespace tep_nix
