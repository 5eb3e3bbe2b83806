/*
 * Builds RunError from a table of rows, one per kind, handed to VariantError, and digs the
 * operating-system error out of a run's failure. `os_error_of` narrows `os_cause`'s result to an
 * OsError, and uses EIO when it is none.
 */
#include "platform/process/run_error.hpp"

#include <cerrno>
#include <iterator>
#include <utility>

namespace platform {

namespace {

constexpr VariantRow kRows[] = {
    {"Spawn", "", "program", Shape::Transparent},
    {"Read", "", "", Shape::Transparent},
    {"Wait", "", "", Shape::Transparent},
    {"TimedOut", "{} did not end within {} ms and was killed", "program limit_ms"},
};
// Rows are indexed by Kind's underlying value, so they must follow the enum's order with TimedOut
// last.
static_assert(std::size(kRows) == std::to_underlying(RunError::Kind::TimedOut) + 1);

}  // namespace

RunError::RunError(Kind kind, std::vector<Field> fields, ErrorPtr source)
    : VariantError(kRows[std::to_underlying(kind)], std::move(fields), std::move(source)),
      kind_(kind) {}

std::optional<RunError::Kind> run_error_kind(const Error& e) {
  if (auto* r = dynamic_cast<const RunError*>(&e)) return r->kind();
  return std::nullopt;
}

ErrorPtr os_cause(const ErrorPtr& e) {
  const auto* run = dynamic_cast<const RunError*>(e.get());
  // TimedOut carries no OS cause; a RunError without a cause also falls through to `e` itself.
  if (run && run->kind() != RunError::Kind::TimedOut && run->cause()) return run->cause();
  return e;
}

OsError os_error_of(const ErrorPtr& e) {
  if (const auto* os = dynamic_cast<const OsError*>(os_cause(e).get())) return *os;
  return OsError(EIO);
}

}  // namespace platform
