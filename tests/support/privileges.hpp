// Running part of a test without the capabilities that let root ignore file permissions, so
// that permission cases fail for real when the suite runs as root.
#pragma once

#include <linux/capability.h>

#include <functional>

namespace test_support {

// While it lives, the calling thread has no effective capabilities, so mode bits bind even for
// root; the destructor gives them back (they stay permitted). Does nothing for a user without
// capabilities.
class NoPermissionOverride {
 public:
  NoPermissionOverride();
  ~NoPermissionOverride();
  NoPermissionOverride(const NoPermissionOverride&) = delete;
  NoPermissionOverride& operator=(const NoPermissionOverride&) = delete;

 private:
  __user_cap_data_struct saved_[2]{};
};

// Runs `body` in a forked child without effective capabilities (for bodies that change the
// process, such as its working directory) and returns its exit code: body()'s value, or 90-93
// when the child could not be set up or did not exit normally. The child must not use gtest
// assertions: it reports through the code it returns.
int without_permission_override(const std::function<int()>& body);

}  // namespace test_support
