// The error of starting or running a child process. Start, read and wait failures show the
// operating-system error itself (they are transparent); a passed time limit has its own text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.hpp"

namespace platform {

// Fields: Spawn the program, with the OsError as the cause it shows; Read and Wait none, with
// the OsError; TimedOut the program and the limit in milliseconds.
class RunError final : public VariantError {
 public:
  enum class Kind { Spawn, Read, Wait, TimedOut };

  RunError(Kind kind, std::vector<Field> fields, ErrorPtr source = nullptr);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The kind of `e` when it is a RunError.
std::optional<RunError::Kind> run_error_kind(const Error& e);

// The operating-system error that a start, read or wait failure wraps; `e` itself otherwise.
ErrorPtr os_cause(const ErrorPtr& e);

// The operating-system error under a run's failure (`os_cause`); EIO when there is none.
OsError os_error_of(const ErrorPtr& e);

}  // namespace platform
