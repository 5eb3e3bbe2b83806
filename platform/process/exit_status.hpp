// The exit status of a child process: the raw wait status, kept as the kernel reported it.
#pragma once

#include <optional>
#include <string>

namespace platform {

class ExitStatus {
 public:
  explicit ExitStatus(int raw_wait_status) : raw_(raw_wait_status) {}

  int raw() const { return raw_; }
  // Only a normal exit with code 0 is a success.
  bool success() const { return code() == 0; }
  std::optional<int> code() const;
  std::optional<int> signal() const;
  bool core_dumped() const;

  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string to_string() const;
  // "ExitStatus(unix_wait_status(256))": the form log events carry.
  std::string debug() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  int raw_;
};

// "SIGKILL" for 9; real-time signals as "SIGRTMIN+n"; "SIG?" followed by the number otherwise.
std::string signal_name(int sig);

}  // namespace platform
