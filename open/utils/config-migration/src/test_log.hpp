// The text logger's records in the tests of this module.
#pragma once

#include <vector>

#include "tests/support/log_capture.hpp"

namespace config_migration::testing {

using Captured = test_support::CapturedRecord;

// Cleared per test by the caller.
inline std::vector<Captured>& captured_records() { return test_support::text_log_capture().records(); }

}  // namespace config_migration::testing
