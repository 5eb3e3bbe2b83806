// daemonize: detaches with two forks and starts a program whose standard output and error go
// to the kernel log; the caller gets the intermediate process's exit status at once.
#pragma once

#include <string>

#include "platform/core/error.hpp"

namespace orv_tools {

// A failure of the detaching itself: its description, then ", errno N".
class DaemonizeError final : public platform::VariantError {
 public:
  enum class Kind {
    Fork,
    Wait,
    ChangeDirectory,
    CreateSession,
    OpenDevNull,
    RedirectStreams,
    CloseDevNull,
  };
  DaemonizeError(Kind kind, int code);
};

platform::ErrorPtr context_failed_to_daemonize(platform::ErrorPtr error);
platform::ErrorPtr context_failed_to_run_command(platform::ErrorPtr error);

}  // namespace orv_tools
