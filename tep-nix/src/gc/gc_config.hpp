// gc.json: the pruning policy of the gc command. Every key is optional; unknown keys are
// ignored; any key given twice is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/json/record.hpp"
#include "tep-nix/src/gc/gc_errors.hpp"

namespace tep_nix {

inline constexpr const char* kDefaultGcConfigPath = "/etc/nix-upgrade/gc.json";

// Read and kept; the gc command does not consult it.
enum class PeriodicGc { Enabled, Disabled };

struct GcConfig {
  // The newest this many generations are always kept.
  std::uint32_t keep_generations = 2;
  // When present, generations modified within the last this many days stay (null = absent).
  std::optional<std::uint32_t> keep_days;
  // Generation numbers that are never removed.
  std::vector<std::uint32_t> protected_generations;
  PeriodicGc periodic = PeriodicGc::Enabled;

  friend bool operator==(const GcConfig&, const GcConfig&) = default;
};

platform::json::Status read_value(const platform::json::Value& v, PeriodicGc& out);
platform::json::Status read_value(const platform::json::Value& v, GcConfig& out);

// The file's policy; all defaults when the file does not exist.
std::expected<GcConfig, GcConfigError> load_gc_config(const std::filesystem::path& path);

}  // namespace tep_nix
