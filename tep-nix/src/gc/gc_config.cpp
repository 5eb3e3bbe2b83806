/*
 * Reads gc.json into a GcConfig through the platform JSON record reader. A missing file yields the
 * defaults; any other read or parse failure becomes a GcConfigError carrying the path.
 */
#include "tep-nix/src/gc/gc_config.hpp"

#include <cerrno>
#include <string>

#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"

namespace tep_nix {

namespace json = platform::json;

json::Status read_value(const json::Value& v, PeriodicGc& out) {
  return json::read_enum(
      v, "PeriodicGc", {{"enabled", PeriodicGc::Enabled}, {"disabled", PeriodicGc::Disabled}}, out);
}

// keep_days is an optional, so an absent key and null both leave it empty. DuplicateKeys::Any
// refuses a repeat of any key, even one that is otherwise ignored.
json::Status read_value(const json::Value& v, GcConfig& out) {
  return json::read_record(
      v, "GcConfig",
      {json::field_or_default("keep_generations", out.keep_generations),
       json::field("keep_days", out.keep_days),
       json::field_or_default("protected_generations", out.protected_generations),
       json::field_or_default("periodic", out.periodic)},
      json::DuplicateKeys::Any);
}

std::expected<GcConfig, GcConfigError> load_gc_config(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) {
    // Only ENOENT means defaults. Any other error, such as a directory at the path, is a Read
    // failure.
    if (bytes.error().code() == ENOENT) return GcConfig{};
    return std::unexpected(GcConfigError(GcConfigError::Kind::Read, platform::display_path(path),
                                         platform::share(bytes.error())));
  }
  auto config = json::parse_as<GcConfig>(*bytes);
  if (!config)
    return std::unexpected(GcConfigError(GcConfigError::Kind::Parse, platform::display_path(path),
                                         platform::share(config.error())));
  return std::move(*config);
}

}  // namespace tep_nix
