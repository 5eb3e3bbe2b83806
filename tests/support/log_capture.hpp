// Captures the records of the process-wide text logger for tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/log/logger.hpp"

namespace test_support {

struct CapturedRecord {
  platform::log::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

// "LEVEL target: message k=v ..." (fields only when asked for).
std::string level_target_message(const CapturedRecord& r, bool with_fields = true);

class LogCapture {
 public:
  // The records so far; the caller may clear the vector. Not synchronised: read it while no
  // other thread logs.
  std::vector<CapturedRecord>& records();
  // Takes the records so far, formatted, and forgets them.
  template <class Format>
  std::vector<std::string> take_lines(Format format) {
    std::vector<std::string> out;
    for (const auto& r : take()) out.push_back(format(r));
    return out;
  }
  std::vector<std::string> take_lines(bool with_fields = true) {
    return take_lines([&](const CapturedRecord& r) { return level_target_message(r, with_fields); });
  }
  std::vector<CapturedRecord> take();
};

// Every text record so far as "target: message", gathered in one list that the caller clears.
std::vector<std::string>& target_message_log();

// The text logger takes one sink for the life of the process: the first call installs ours.
LogCapture& text_log_capture();

}  // namespace test_support
