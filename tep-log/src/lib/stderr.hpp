// Standard error shared by the log outputs and the progress printer: every piece of text is
// written whole, in one write call, while a process-wide mutex is held, so a log record and a
// progress line never interleave.
#pragma once

#include <string_view>

namespace teplog {

// Write failures are dropped: the text is lost.
void write_stderr(std::string_view text) noexcept;

}  // namespace teplog
