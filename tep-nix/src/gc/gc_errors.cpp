/*
 * Builds the gc error types on VariantError. Each kind selects a row of format text and field
 * names; the constructors fill the fields and chain the cause. GcError wraps lock, cleanup and
 * sweep failures, and its Sweep message carries the pruning count so a failed collection still
 * reports what was removed.
 */
#include "tep-nix/src/gc/gc_errors.hpp"

#include <utility>

#include "platform/core/text.hpp"
#include "platform/process/run_error.hpp"

namespace tep_nix {

namespace {

using platform::Field;
using platform::Shape;
using platform::VariantRow;

constexpr VariantRow kGcConfigRows[] = {
    {"Read", "failed to read gc config at {}: {}", "path"},
    {"Parse", "failed to parse gc config at {}: {}", "path"},
};

// {1} to {3} pick attempted, failed and first_entry by position. The removed count in field 0 is
// stored but not printed.
constexpr VariantRow kCleanupRows[] = {
    {"Cleanup", "generation cleanup failed: {}", "", Shape::Tuple},
    {"RemovalFailures", "failed to remove {2} of {1} profile entries; first failure was {3}: {4}",
     "removed attempted failed first_entry"},
};

constexpr VariantRow kSweepRow{"NixCommand", "nix-collect-garbage failed: {}", "", Shape::Tuple};

// Indexed by GcError::Kind. The Cleanup row is Transparent and has no text of its own.
constexpr VariantRow kGcRows[] = {
    {"Lock", "failed to lock the profile: {}", "", Shape::Tuple},
    {"Cleanup", "", "", Shape::Transparent},
    {"Sweep", "store collection failed after removing {} profile entries: {}", "removed"},
};
static_assert(std::size(kGcRows) == std::to_underlying(GcError::Kind::Sweep) + 1);

}  // namespace

GcConfigError::GcConfigError(Kind kind, std::string path, platform::ErrorPtr source)
    : VariantError(kGcConfigRows[std::to_underlying(kind)], {std::move(path)}, std::move(source)),
      kind_(kind) {}

CleanupError::CleanupError(Kind kind, std::vector<Field> fields, platform::ErrorPtr cause,
                           std::uint32_t removed)
    : VariantError(kCleanupRows[std::to_underlying(kind)], std::move(fields), std::move(cause)),
      kind_(kind),
      removed_(removed) {}

CleanupError CleanupError::cleanup(platform::ErrorPtr io) {
  // Takes no fields, so the message comes from the Tuple row and the I/O cause alone.
  return CleanupError(Kind::Cleanup, {}, std::move(io), 0);
}

CleanupError CleanupError::removal_failures(std::uint32_t removed, std::uint32_t attempted,
                                            std::uint32_t failed, std::string first_entry,
                                            platform::ErrorPtr first_error) {
  // removed is kept twice: as field 0 for the row, and as removed_ for the count that
  // GcError::sweep later reports.
  return CleanupError(Kind::RemovalFailures,
                      {Field::number(removed), Field::number(attempted), Field::number(failed),
                       std::move(first_entry)},
                      std::move(first_error), removed);
}

SweepError::SweepError(platform::ErrorPtr io) : VariantError(kSweepRow, {}, std::move(io)) {}

SweepError SweepError::run_failed(const platform::ErrorPtr& run_error) {
  return SweepError(platform::os_cause(run_error));
}

SweepError SweepError::exited(platform::ExitStatus status, std::string_view stderr_capture) {
  // The captured stderr is converted with lossy_utf8 so the message is always text. For example,
  // exit status 1 with "error: cannot delete path" yields the innermost line checked in the gc
  // command test.
  return SweepError(platform::share(platform::MessageError(
      "nix-collect-garbage exited with " + status.to_string() + ": " +
      platform::lossy_utf8(stderr_capture))));
}

GcError::GcError(Kind kind, std::vector<Field> fields, platform::ErrorPtr cause)
    : VariantError(kGcRows[std::to_underlying(kind)], std::move(fields), std::move(cause)),
      kind_(kind) {}

GcError GcError::lock(ProfileBuildError e) {
  return GcError(Kind::Lock, {}, platform::share(std::move(e)));
}

GcError GcError::cleanup(CleanupError e) {
  return GcError(Kind::Cleanup, {}, platform::share(std::move(e)));
}

GcError GcError::sweep(std::uint32_t removed, SweepError e) {
  // removed comes from pruning. For example, keeping 1 of 4 passes 3, giving "store collection
  // failed after removing 3 profile entries: ...".
  return GcError(Kind::Sweep, {Field::number(removed)}, platform::share(std::move(e)));
}

}  // namespace tep_nix
