// One event on the text logger with its fields written at the call:
//   log_event(Level::Warn, "tep_nix::hooks", "hook failed", {{"hook", name}});
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

#include "platform/log/logger.hpp"

namespace platform::log {

inline void log_event(Level level, std::string_view target, std::string_view message,
                      std::initializer_list<Field> fields = {}) noexcept {
  text_logger().log(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace platform::log
