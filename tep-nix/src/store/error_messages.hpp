// The error messages of a Nix tool run, as error reports show them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/runner.hpp"

namespace tep_nix {

inline constexpr std::size_t kMaxErrorMessages = 50;

// At most 50 distinct texts in the order first seen, and the count of further distinct ones.
struct CollectedTexts {
  std::vector<std::string> texts;
  std::uint32_t omitted = 0;
};

// The errors of a tool run, and its warnings: a failure's cause often shows only in them (an
// untrusted signature, an unreachable binary cache).
struct ErrorMessageCollector {
  std::vector<std::string> messages;
  std::uint32_t omitted = 0;
  CollectedTexts warnings;
};

// Collects the text of a level-0 (error) message line (its raw_msg, else its msg) or of a
// level-1 (warning) one (its msg), without escape sequences and surrounding white space; empty
// texts and repeats are dropped.
void collect_error_message(ErrorMessageCollector& collector, std::string_view line);

// The warning texts, with a last text counting the omitted ones.
std::vector<std::string> collected_warnings(const ErrorMessageCollector& collector);

// The error texts of a failed run of `program_label`: the collected messages (with a last text
// counting the omitted ones), else the trimmed standard error without its "@nix " lines (first
// 500 characters), else "{label} exited with {status}"; then the collected warnings.
std::vector<std::string> summarize_command_failure(const ErrorMessageCollector& collector,
                                                   const platform::StreamedRun& run,
                                                   std::string_view program_label);

}  // namespace tep_nix
