// The error of starting or running a child process. Start, read and wait failures show the
// operating-system error itself (they are transparent); a passed time limit has its own text.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/core/error.hpp"

namespace platform {

class RunError final : public VariantError {
 public:
  enum class Kind { Spawn, Read, Wait, TimedOut };

  static RunError spawn(std::string program, ErrorPtr os_error);
  static RunError read(ErrorPtr os_error);
  static RunError wait(ErrorPtr os_error);
  static RunError timed_out(std::string program, std::chrono::milliseconds limit);

  Kind kind() const { return kind_; }

 private:
  RunError(Kind kind, std::string variant, std::string message, std::vector<DebugField> fields,
           ErrorPtr cause, bool transparent)
      : VariantError(std::move(variant), std::move(message), std::move(fields), std::move(cause),
                     transparent),
        kind_(kind) {}
  Kind kind_;
};

// The kind of `e` when it is a RunError.
std::optional<RunError::Kind> run_error_kind(const Error& e);

// The operating-system error that a start, read or wait failure wraps; `e` itself otherwise.
ErrorPtr os_cause(const ErrorPtr& e);

}  // namespace platform
