/*
 * Decodes a raw wait status with the `<sys/wait.h>` macros. `code()` and `signal()` each give a
 * value only for their own case. `to_string()` tries a normal exit first, then a death by signal
 * (with `signal_name` and a core-dump note), and otherwise prints the raw number.
 */
#include "platform/process/exit_status.hpp"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include "platform/core/text.hpp"

namespace platform {

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

bool ExitStatus::core_dumped() const { return WIFSIGNALED(raw_) && WCOREDUMP(raw_); }

std::string ExitStatus::to_string() const {
  if (auto c = code()) return strprintf("exit status: %d", *c);
  if (auto s = signal()) {
    std::string out = strprintf("signal: %d (%s)", *s, signal_name(*s).c_str());
    if (core_dumped()) out += " (core dumped)";
    return out;
  }
  // Stopped or continued: the runners never ask for these, but the raw value stays readable.
  return strprintf("unrecognised wait status: %d", raw_);
}

std::string ExitStatus::debug() const {
  return strprintf("ExitStatus(unix_wait_status(%d))", raw_);
}

std::string signal_name(int sig) {
  // SIGRTMIN and SIGRTMAX are runtime values, so real-time signals are matched first; SIGRTMIN+2
  // prints as "SIGRTMIN+2".
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) {
    return sig == SIGRTMIN ? "SIGRTMIN" : strprintf("SIGRTMIN+%d", sig - SIGRTMIN);
  }
  // sigabbrev_np gives the name without its "SIG" prefix, or null for an unknown number.
  if (const char* abbrev = sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  return strprintf("SIG?%d", sig);
}

}  // namespace platform
