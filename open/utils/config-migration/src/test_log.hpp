// A text logger sink for the tests of this module: keeps every record it is given.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/log/logger.hpp"

namespace config_migration::testing {

struct Captured {
  platform::log::Level level;
  std::string target;
  std::string message;
};

class CaptureSink final : public platform::log::Sink {
 public:
  bool enabled(platform::log::Level, std::string_view) const noexcept override { return true; }
  platform::log::Level max_level() const noexcept override { return platform::log::Level::Trace; }
  void write(const platform::log::Record& r) noexcept override {
    records.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  std::vector<Captured> records;
};

// The process-wide text logger takes one sink for its life: install it once and clear it
// per test.
inline std::vector<Captured>& captured_records() {
  static CaptureSink* sink = [] {
    auto owned = std::make_unique<CaptureSink>();
    CaptureSink* raw = owned.get();
    platform::log::text_logger().install(std::move(owned));
    return raw;
  }();
  return sink->records;
}

}  // namespace config_migration::testing
