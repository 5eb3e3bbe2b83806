// Where the controlled test child is (link the test with `tep_test_child`).
#pragma once

#include <string>
#include <vector>

namespace test_support {

// The executable itself. In a cross build it runs only where the kernel can start it directly.
inline const char* test_child_path() { return TEP_TEST_CHILD; }

// The program and leading arguments that start the child: through the emulator in a cross
// build, else the executable alone.
inline std::vector<std::string> test_child_argv() {
#ifdef TEP_TEST_CHILD_EMULATOR
  return {TEP_TEST_CHILD_EMULATOR, TEP_TEST_CHILD};
#else
  return {TEP_TEST_CHILD};
#endif
}

}  // namespace test_support
