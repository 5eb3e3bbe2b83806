// A marker (`current` or `next.<version>`) must be a symbolic link. Anything else found under
// its name is renamed aside to "<name>.invalid.<nanoseconds>" (then ".1", ".2", ... when that
// name is taken) and never deleted, so whatever put it there can still be examined.
#pragma once

#include <time.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace tep_nix {

// The wall clock as seconds and nanoseconds since the Unix epoch; a clock set before the
// epoch is an error.
using WallClock = std::function<std::expected<timespec, platform::ErrorPtr>()>;
std::expected<timespec, platform::ErrorPtr> system_wall_clock();

// Nanoseconds since the epoch in decimal without padding. Built from the text of the two parts
// so no clock value can overflow an integer.
std::string epoch_nanos_text(const timespec& t);

struct MarkerCheck {
  enum class Status { Absent, Link, Quarantined };
  Status status = Status::Absent;
  std::filesystem::path quarantine;  // where a quarantined marker went
};

struct MarkerCheckError {
  enum class Step {
    Resolve,     // examining the marker or a candidate name; `path` is what was examined
    Timestamp,   // the clock failed; `path` is the marker
    Quarantine,  // the rename or the directory sync failed; `path` is the marker
  };
  Step step;
  std::filesystem::path path;
  std::filesystem::path quarantine;  // the chosen name, for Step::Quarantine
  platform::ErrorPtr source;         // an OsError, or the clock's error
};

// Examines `profile_dir/name` without following links: absent, a symbolic link (dangling or
// not), or something else, which is quarantined and the directory synced. A name that is not
// one plain entry name ('/' or NUL in it, ".", "..") is a Resolve failure with EINVAL.
std::expected<MarkerCheck, MarkerCheckError> inspect_marker(
    const std::filesystem::path& profile_dir, std::string_view name,
    const WallClock& clock = system_wall_clock);

}  // namespace tep_nix
