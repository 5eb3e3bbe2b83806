#include "platform/process/run_error.hpp"

#include "platform/core/text.hpp"

namespace platform {

RunError RunError::spawn(std::string program, ErrorPtr os_error) {
  return RunError(Kind::Spawn, "Spawn", "", {{"program", debug_str(program)}}, std::move(os_error),
                  true);
}

RunError RunError::read(ErrorPtr os_error) {
  return RunError(Kind::Read, "Read", "", {}, std::move(os_error), true);
}

RunError RunError::wait(ErrorPtr os_error) {
  return RunError(Kind::Wait, "Wait", "", {}, std::move(os_error), true);
}

RunError RunError::timed_out(std::string program, std::chrono::milliseconds limit) {
  auto ms = std::to_string(limit.count());
  return RunError(Kind::TimedOut, "TimedOut",
                  fmt("{} did not end within {} ms and was killed", {program, ms}),
                  {{"program", debug_str(program)}, {"limit_ms", ms}}, nullptr, false);
}

std::optional<RunError::Kind> run_error_kind(const Error& e) {
  if (auto* r = dynamic_cast<const RunError*>(&e)) return r->kind();
  return std::nullopt;
}

ErrorPtr os_cause(const ErrorPtr& e) {
  const auto* run = dynamic_cast<const RunError*>(e.get());
  if (run && run->kind() != RunError::Kind::TimedOut && run->cause()) return run->cause();
  return e;
}

}  // namespace platform
