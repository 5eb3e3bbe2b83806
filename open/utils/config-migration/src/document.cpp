#include "open/utils/config-migration/src/document.hpp"

#include <fcntl.h>

#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/write.hpp"

namespace config_migration {

namespace {

platform::ErrorPtr os_error(const platform::OsError& e) {
  return std::make_shared<const platform::OsError>(e);
}

platform::ErrorPtr write_error(const std::filesystem::path& path, platform::ErrorPtr cause) {
  return platform::context("Can't write json to output file " + platform::display_path(path),
                           std::move(cause));
}

}  // namespace

platform::Result<void> write_document(const std::filesystem::path& path,
                                      const platform::json::Value& document) {
  auto fd = platform::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) {
    return platform::fail(platform::context(
        "Can't create output file " + platform::display_path(path), os_error(fd.error())));
  }
  if (auto w = platform::write_all(fd->get(), platform::json::write_pretty(document)); !w)
    return platform::fail(write_error(path, os_error(w.error())));
  // A deferred write error (a full file system over the network, for one) shows only here.
  if (auto closed = fd->close(); !closed)
    return platform::fail(write_error(path, os_error(closed.error())));
  return {};
}

platform::Result<std::string> read_input_file(const std::filesystem::path& path) {
  auto fd = platform::open_fd(path, O_RDONLY);
  if (!fd) {
    return platform::fail(
        platform::context("Can't open file " + platform::display_path(path), os_error(fd.error())));
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    auto n = platform::read_some(fd->get(), buffer);
    if (!n) return platform::fail(json_read_error(path, os_error(n.error())));
    if (*n == 0) return text;
    text.append(buffer, *n);
  }
}

platform::ErrorPtr json_read_error(const std::filesystem::path& path, platform::ErrorPtr cause) {
  return platform::context("Can't read json from file " + platform::display_path(path),
                           std::move(cause));
}

}  // namespace config_migration
