#include "tep-nix/src/fs_sync/registry_write_error.hpp"

namespace tep_nix {

using platform::debug_str;

RegistryWriteError RegistryWriteError::with_path(Kind kind, const char* variant, const char* verb,
                                                 std::string path, platform::ErrorPtr source) {
  std::string message = std::string("failed to ") + verb + " " + path + ": " + source->message();
  std::vector<platform::DebugField> fields{{"path", debug_str(path)}, {"source", source->debug()}};
  return RegistryWriteError(kind, std::move(path), variant, std::move(message), std::move(fields),
                            std::move(source));
}

RegistryWriteError RegistryWriteError::read(std::string path, platform::ErrorPtr source) {
  return with_path(Kind::Read, "Read", "read", std::move(path), std::move(source));
}
RegistryWriteError RegistryWriteError::parse(std::string path, platform::ErrorPtr source) {
  return with_path(Kind::Parse, "Parse", "parse", std::move(path), std::move(source));
}
RegistryWriteError RegistryWriteError::serialize(std::string path, platform::ErrorPtr source) {
  return with_path(Kind::Serialize, "Serialize", "serialize", std::move(path), std::move(source));
}
RegistryWriteError RegistryWriteError::write(std::string path, platform::ErrorPtr source) {
  return with_path(Kind::Write, "Write", "write", std::move(path), std::move(source));
}

RegistryWriteError RegistryWriteError::load(platform::ErrorPtr servers_config_error) {
  return RegistryWriteError(Kind::Load, "", "Load", "", {}, std::move(servers_config_error), true);
}

RegistryWriteError RegistryWriteError::factory_id_collision(std::string id) {
  std::string message =
      "server id '" + id + "' collides with the factory server id; pick a different --id";
  std::vector<platform::DebugField> fields{{"id", debug_str(id)}};
  return RegistryWriteError(Kind::FactoryIdCollision, std::move(id), "FactoryIdCollision",
                            std::move(message), std::move(fields), nullptr);
}

RegistryWriteError RegistryWriteError::factory_base_url_required(std::string id) {
  std::string message = "registering '" + id +
                        "' seeds or updates the factory entry; --factory-base-url is required";
  std::vector<platform::DebugField> fields{{"id", debug_str(id)}};
  return RegistryWriteError(Kind::FactoryBaseUrlRequired, std::move(id), "FactoryBaseUrlRequired",
                            std::move(message), std::move(fields), nullptr);
}

}  // namespace tep_nix
