#include "open/utils/config-migration/src/document.hpp"

#include <fcntl.h>

#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/replace.hpp"
#include "platform/json/write.hpp"

namespace config_migration {

namespace {

platform::ErrorPtr write_error(const std::filesystem::path& path, platform::ErrorPtr cause) {
  return platform::context("Can't write json to output file " + platform::display_path(path),
                           std::move(cause));
}

}  // namespace

platform::Result<void> write_document(const std::filesystem::path& path,
                                      const platform::json::Value& document) {
  auto replaced = platform::replace_file(path, platform::json::write_pretty(document));
  if (replaced) return {};
  auto cause = platform::share(replaced.error().error);
  if (replaced.error().step == platform::ReplaceError::Step::Create) {
    return platform::fail(
        platform::context("Can't create output file " + platform::display_path(path), cause));
  }
  return platform::fail(write_error(path, cause));
}

platform::Result<std::string> read_input_file(const std::filesystem::path& path,
                                              std::size_t max_bytes) {
  auto fd = platform::open_fd(path, O_RDONLY);
  if (!fd) {
    return platform::fail(platform::context("Can't open file " + platform::display_path(path),
                                            platform::share(fd.error())));
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    auto n = platform::read_some(fd->get(), buffer);
    if (!n) return platform::fail(json_read_error(path, platform::share(n.error())));
    if (*n == 0) return text;
    text.append(buffer, *n);
    if (text.size() > max_bytes) {
      return platform::fail(
          json_read_error(path, platform::share(platform::MessageError(
                                    "file larger than " + std::to_string(max_bytes) + " bytes"))));
    }
  }
}

platform::ErrorPtr json_read_error(const std::filesystem::path& path, platform::ErrorPtr cause) {
  return platform::context("Can't read json from file " + platform::display_path(path),
                           std::move(cause));
}

}  // namespace config_migration
