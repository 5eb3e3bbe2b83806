/*
 * Checks that a marker entry in a profile directory is a symbolic link, and moves anything else
 * aside under a timestamped name. inspect_marker first rejects names that are not a single entry,
 * then lstats the entry. For a non-link it asks the injected clock for the time, renders it as
 * decimal nanoseconds with epoch_nanos_text, picks a free name through free_quarantine_name,
 * renames the entry and syncs the directory. Each failure becomes a MarkerCheckError tagged with
 * the step that failed, and nothing is ever deleted.
 */
#include "tep-nix/src/profile/quarantine.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"

namespace tep_nix {

namespace {

using platform::OsError;

// The first of base, base.1, base.2, ... that does not exist (no upper bound on the counter).
std::expected<std::filesystem::path, MarkerCheckError> free_quarantine_name(
    const std::filesystem::path& dir, const std::string& base) {
  // Counter 0 tries the bare base. If base and base.1 both exist, the result is base.2. lstat is
  // used, so a dangling link still counts as taken.
  for (unsigned long long counter = 0;; ++counter) {
    std::filesystem::path candidate =
        dir / (counter == 0 ? base : base + "." + std::to_string(counter));
    auto st = platform::lstat_path(candidate);
    if (!st) {
      // Only ENOENT marks a name as free; any other lstat error ends the search as a Resolve
      // failure instead of treating the name as free.
      if (st.error().code() == ENOENT) return candidate;
      return std::unexpected(MarkerCheckError{
          MarkerCheckError::Step::Resolve, candidate, {}, platform::share(st.error())});
    }
  }
}

}  // namespace

std::expected<timespec, platform::ErrorPtr> system_wall_clock() {
  timespec t{};
  if (::clock_gettime(CLOCK_REALTIME, &t) != 0) return platform::fail(OsError::last());
  // Negative seconds are refused here because epoch_nanos_text casts tv_sec to unsigned.
  if (t.tv_sec < 0)
    return std::unexpected(
        platform::share(platform::MessageError("system time is before the Unix epoch")));
  return t;
}

std::string epoch_nanos_text(const timespec& t) {
  unsigned long long nsec = static_cast<unsigned long long>(t.tv_nsec);
  // With zero seconds no padding is wanted, so {0, 5} gives "5". Otherwise the nanoseconds are
  // padded to nine digits: {1700000000, 123} gives "1700000000000000123".
  if (t.tv_sec == 0) return std::to_string(nsec);
  return platform::strprintf("%llu%09llu", static_cast<unsigned long long>(t.tv_sec), nsec);
}

std::expected<MarkerCheck, MarkerCheckError> inspect_marker(
    const std::filesystem::path& profile_dir, std::string_view name, const WallClock& clock) {
  using Step = MarkerCheckError::Step;
  const std::filesystem::path marker = profile_dir / name;
  // The name comes with a firmware version read from a file: it must stay one entry of the
  // profile directory, or the rename aside would move something elsewhere.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return std::unexpected(
        MarkerCheckError{Step::Resolve, marker, {}, platform::share(OsError(EINVAL))});
  auto st = platform::lstat_path(marker);
  if (!st) {
    if (st.error().code() == ENOENT) return MarkerCheck{MarkerCheck::Status::Absent, {}};
    return std::unexpected(
        MarkerCheckError{Step::Resolve, marker, {}, platform::share(st.error())});
  }
  // Any link is accepted whatever it points to, including nothing.
  if (S_ISLNK(st->st_mode)) return MarkerCheck{MarkerCheck::Status::Link, {}};

  // The clock is consulted only once a rename is needed, so a clock failure leaves the marker
  // where it was.
  auto now = clock();
  if (!now) return std::unexpected(MarkerCheckError{Step::Timestamp, marker, {}, now.error()});
  std::string base = std::string(name) + ".invalid." + epoch_nanos_text(*now);
  auto target = free_quarantine_name(profile_dir, base);
  if (!target) return std::unexpected(target.error());
  if (auto r = platform::rename_path(marker, *target); !r)
    return std::unexpected(
        MarkerCheckError{Step::Quarantine, marker, *target, platform::share(r.error())});
  // The directory sync makes the rename durable. If it fails, the marker has already moved, which
  // is why the error still names the target.
  if (auto r = platform::fsync_path(profile_dir); !r)
    return std::unexpected(
        MarkerCheckError{Step::Quarantine, marker, *target, platform::share(r.error())});
  return MarkerCheck{MarkerCheck::Status::Quarantined, *target};
}

}  // namespace tep_nix
