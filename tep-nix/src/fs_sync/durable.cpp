#include "tep-nix/src/fs_sync/durable.hpp"

#include <fcntl.h>

#include "platform/core/text.hpp"

namespace tep_nix {

std::filesystem::path temp_path_for(const std::filesystem::path& target, std::string_view ext) {
  const std::string& s = target.native();
  std::size_t slash = s.rfind('/');
  std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  std::string_view name(s.data() + name_start, s.size() - name_start);
  if (name.empty() || name == "." || name == "..") return target;
  std::size_t dot = name.rfind('.');
  std::string out;
  if (dot != std::string_view::npos && dot != 0)
    out = s.substr(0, name_start + dot);
  else
    out = s;
  out += '.';
  out += ext;
  return out;
}

namespace {

// The directory holding the entry `p`: a bare name lives in the current directory.
std::filesystem::path directory_of(const std::filesystem::path& p) {
  std::filesystem::path parent = p.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

std::expected<void, platform::OsError> sync_parents_of(
    const std::vector<std::filesystem::path>& made) {
  for (const std::filesystem::path& dir : made)
    if (auto r = platform::fsync_path(directory_of(dir)); !r) return r;
  return {};
}

std::expected<void, RegistryWriteError> write_file_atomically(const std::filesystem::path& target,
                                                              const std::filesystem::path& temp,
                                                              std::string_view contents) {
  auto fail = [&](const platform::OsError& e) {
    return std::unexpected(RegistryWriteError(
        RegistryWriteError::Kind::Write, {platform::display_path(target)}, platform::share(e)));
  };
  const std::filesystem::path parent = target.parent_path();
  if (!parent.empty()) {
    std::vector<std::filesystem::path> made;
    if (auto r = platform::create_dir_all(parent, 0777, &made); !r) return fail(r.error());
    // Without it a power cut could take the directory, and the file below it, away after
    // success was told.
    if (auto r = sync_parents_of(made); !r) return fail(r.error());
  }
  {
    auto fd = platform::open_fd(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!fd) return fail(fd.error());
    if (auto r = platform::write_all(fd->get(), contents); !r) return fail(r.error());
    if (auto r = platform::fsync_fd(fd->get()); !r) return fail(r.error());
    // A failed close is ignored: the data was synced above.
  }
  if (auto r = platform::rename_path(temp, target); !r) return fail(r.error());
  // A bare file name lives in the current directory, whose entry must be made durable too.
  if (auto r = platform::fsync_path(directory_of(target)); !r) return fail(r.error());
  return {};
}

std::expected<void, RegistryWriteError> write_json_atomically(const std::filesystem::path& target,
                                                              std::string_view contents) {
  return write_file_atomically(target, temp_path_for(target, "json.tmp"), contents);
}

}  // namespace tep_nix
