#include "open/utils/logturn/src/error.hpp"

#include "platform/core/text.hpp"

namespace logturn {

platform::ErrorPtr ShiftError::old_path_missing(const std::filesystem::path& path) {
  std::string shown = platform::display_path(path);
  return platform::ErrorPtr(new ShiftError(Kind::NotFound, "ShiftError::OldPathMissing",
                                           "BUG: expected old path to exist: " + shown,
                                           {{"path", platform::debug_str(shown)}}));
}

platform::ErrorPtr ShiftError::new_path_exists(const std::filesystem::path& path) {
  std::string shown = platform::display_path(path);
  return platform::ErrorPtr(new ShiftError(Kind::AlreadyExists, "ShiftError::NewPathExists",
                                           "BUG: expected new path not to exist: " + shown,
                                           {{"path", platform::debug_str(shown)}}));
}

}  // namespace logturn
