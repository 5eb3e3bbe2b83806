// The path of the controlled test child (link the test with `tep_test_child`).
#pragma once

namespace test_support {

inline const char* test_child_path() { return TEP_TEST_CHILD; }

}  // namespace test_support
