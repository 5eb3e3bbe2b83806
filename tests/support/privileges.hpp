// Running part of a test without the capabilities that let root ignore file permissions, so
// that permission cases fail for real when the suite runs as root.
#pragma once

#include <functional>

namespace test_support {

// Runs `body` in a forked child whose effective capabilities are all dropped (so mode bits bind
// even for root) and returns its exit code: body()'s value, or 90-93 when the child could not
// be set up or did not exit normally. The child must not use gtest assertions: it reports
// through the code it returns.
int without_permission_override(const std::function<int()>& body);

}  // namespace test_support
