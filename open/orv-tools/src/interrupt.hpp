// wfi: waits for one interrupt on a pin's value file (a GPIO line exported through the
// kernel's file interface), which the kernel signals as priority data (POLLPRI).
#pragma once

#include <string>

#include "platform/core/error.hpp"

namespace orv_tools {

// Reads the whole file from its start; the file keeps its offset at the end.
platform::Result<std::string> read_value_file(int fd);

}  // namespace orv_tools
