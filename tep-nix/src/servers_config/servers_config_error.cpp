/*
 * Builds each kind of ServersConfigError: a message, debug fields and, for read, quarantine and
 * default-file failures, the underlying error as its cause. Kinds with a cause go through
 * with_source, which gives them one message shape and the fields path and source. The others list
 * their paths or reason as fields of their own.
 */
#include "tep-nix/src/servers_config/servers_config_error.hpp"

namespace tep_nix {

using platform::debug_str;

ServersConfigError ServersConfigError::with_source(Kind kind, const char* variant, const char* what,
                                                   std::string path, platform::ErrorPtr source) {
  // source must be non-null, because its message and debug form are read here. For example,
  // "failed to read servers config", "/x" and a UTF-8 failure give "failed to read servers config
  // /x: stream did not contain valid UTF-8".
  std::string message = std::string(what) + " " + path + ": " + source->message();
  std::vector<platform::DebugField> fields{{"path", debug_str(path)}, {"source", source->debug()}};
  // The cause is kept on the error as well as in its text, so callers can reach the source itself.
  return ServersConfigError(kind, variant, std::move(message), std::move(fields),
                            std::move(source));
}

ServersConfigError ServersConfigError::runtime_read(std::string path, platform::ErrorPtr source) {
  return with_source(Kind::RuntimeRead, "RuntimeRead", "failed to read servers config",
                     std::move(path), std::move(source));
}
ServersConfigError ServersConfigError::quarantine(std::string path, platform::ErrorPtr source) {
  return with_source(Kind::Quarantine, "Quarantine", "failed to quarantine corrupt servers config",
                     std::move(path), std::move(source));
}
ServersConfigError ServersConfigError::no_config(std::string runtime_path,
                                                 std::string default_path) {
  // There is no cause here. Both display paths appear in the message and again as separate debug
  // fields.
  std::string message = "no servers configuration available: neither " + runtime_path + " nor " +
                        default_path + " exists";
  return ServersConfigError(
      Kind::NoConfig, "NoConfig", std::move(message),
      {{"runtime_path", debug_str(runtime_path)}, {"default_path", debug_str(default_path)}});
}
ServersConfigError ServersConfigError::no_config_after_quarantine(std::string runtime_path,
                                                                  std::string quarantine_path,
                                                                  std::string default_path) {
  // All three paths are named, so the reader learns where the unparsable file now lies.
  std::string message = "no servers configuration available: " + runtime_path +
                        " could not be parsed and was moved to " + quarantine_path + ", and " +
                        default_path + " does not exist";
  return ServersConfigError(Kind::NoConfigAfterQuarantine, "NoConfigAfterQuarantine",
                            std::move(message),
                            {{"runtime_path", debug_str(runtime_path)},
                             {"quarantine_path", debug_str(quarantine_path)},
                             {"default_path", debug_str(default_path)}});
}
ServersConfigError ServersConfigError::default_read(std::string path, platform::ErrorPtr source) {
  return with_source(Kind::DefaultRead, "DefaultRead", "failed to read default servers config",
                     std::move(path), std::move(source));
}
ServersConfigError ServersConfigError::default_parse(std::string path, platform::ErrorPtr source) {
  return with_source(Kind::DefaultParse, "DefaultParse", "failed to parse default servers config",
                     std::move(path), std::move(source));
}
ServersConfigError ServersConfigError::default_invalid(std::string path, std::string reason) {
  // reason is free text such as "bootstrap marker set", and it is also kept as its own debug
  // field.
  std::string message = "invalid default servers config " + path + ": " + reason;
  return ServersConfigError(Kind::DefaultInvalid, "DefaultInvalid", std::move(message),
                            {{"path", debug_str(path)}, {"reason", debug_str(reason)}});
}

}  // namespace tep_nix
