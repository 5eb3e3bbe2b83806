/*
 * Builds each GenerationError variant from its cause. Read, Parse and ScanGenerations keep the
 * cause's message in theirs, its debug text as one tuple field, and the cause itself attached.
 * CurrentNotFound and GenerationNotFound record the path (and number) as named debug fields, keep
 * the path for path(), and have no cause.
 */
#include "tep-nix/src/profile/generation_error.hpp"

#include <memory>

namespace tep_nix {

using platform::debug_str;

GenerationError GenerationError::read(platform::ErrorPtr io_error) {
  std::string message = "manifest read failed: " + io_error->message();
  std::string inner = io_error->debug();
  return GenerationError(Kind::Read, "Read", std::move(message), Tuple{inner}, std::move(io_error));
}

GenerationError GenerationError::parse(platform::ErrorPtr json_error) {
  std::string message = "manifest parse failed: " + json_error->message();
  std::string inner = json_error->debug();
  return GenerationError(Kind::Parse, "Parse", std::move(message), Tuple{inner},
                         std::move(json_error));
}

GenerationError GenerationError::current_not_found(std::string path) {
  std::string message = "current generation not found at `" + path + "`";
  std::vector<platform::DebugField> fields{{"path", debug_str(path)}};
  // message and fields have already copied path, so moving it into the path field here leaves them
  // intact.
  return GenerationError(Kind::CurrentNotFound, "CurrentNotFound", std::move(path),
                         std::move(message), std::move(fields));
}

GenerationError GenerationError::generation_not_found(std::uint32_t generation, std::string path) {
  std::string message = "generation " + std::to_string(generation) + " not found at `" + path + "`";
  std::vector<platform::DebugField> fields{{"generation", std::to_string(generation)},
                                           {"path", debug_str(path)}};
  return GenerationError(Kind::GenerationNotFound, "GenerationNotFound", std::move(path),
                         std::move(message), std::move(fields));
}

GenerationError GenerationError::scan_generations(ProfileBuildError source) {
  std::string message = "failed to scan generations: " + source.message();
  std::string inner = source.debug();
  // The message and debug text are taken before the move; the ProfileBuildError is then moved into
  // a shared const object so it can stand as the error's cause.
  return GenerationError(Kind::ScanGenerations, "ScanGenerations", std::move(message), Tuple{inner},
                         std::make_shared<const ProfileBuildError>(std::move(source)));
}

}  // namespace tep_nix
