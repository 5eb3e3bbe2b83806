#include "tep-nix/src/profile/generation_manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/core/text.hpp"
#include "platform/fs/dir.hpp"
#include "platform/fs/fs.hpp"
#include "tep-nix/src/profile/generations.hpp"

namespace tep_nix {

namespace {

using platform::display_path;
using platform::OsError;
using std::filesystem::path;

bool exists_following_links(const path& p) { return platform::stat_path(p).has_value(); }

// A parent component that is a symbolic link to a directory D becomes a real directory whose
// entries link to D's entries, so that writing inside it never changes D itself.
std::expected<void, ProfileFsError> materialise_linked_dir(const path& c) {
  auto text = platform::read_link(c);
  if (!text) return std::unexpected(ProfileFsError::read_link(display_path(c), text.error()));
  const path target = resolve_link_target(c.parent_path(), *text);
  auto st = platform::stat_path(target);
  if (!st) return std::unexpected(ProfileFsError::stat(display_path(target), st.error()));
  if (!S_ISDIR(st->st_mode)) return std::unexpected(ProfileFsError::not_directory(display_path(c)));
  auto entries = platform::list_dir(target);
  if (!entries)
    return std::unexpected(ProfileFsError::read_dir(display_path(target), entries.error()));
  std::vector<std::string> names;
  for (platform::DirEntry& e : *entries) names.push_back(std::move(e.name));
  std::sort(names.begin(), names.end());
  if (auto r = platform::remove_file(c); !r)
    return std::unexpected(ProfileFsError::remove(display_path(c), r.error()));
  if (auto r = platform::make_dir(c, 0777); !r)
    return std::unexpected(ProfileFsError::create_dir(display_path(c), r.error()));
  for (const std::string& name : names) {
    const path link = c / name;
    if (auto r = platform::make_symlink((target / name).native(), link); !r)
      return std::unexpected(ProfileFsError::create_symlink(display_path(link), r.error()));
  }
  return {};
}

std::expected<void, ProfileFsError> ensure_real_dir(const path& c) {
  auto st = platform::lstat_path(c);
  if (!st) {
    if (st.error().code() != ENOENT)
      return std::unexpected(ProfileFsError::stat(display_path(c), st.error()));
    if (auto r = platform::make_dir(c, 0777); !r)
      return std::unexpected(ProfileFsError::create_dir(display_path(c), r.error()));
    return {};
  }
  if (S_ISDIR(st->st_mode)) return {};
  if (S_ISLNK(st->st_mode)) return materialise_linked_dir(c);
  return std::unexpected(ProfileFsError::not_directory(display_path(c)));
}

// Clears the way for a new regular file at `f`: a link is removed, never written through.
std::expected<void, ProfileFsError> remove_old_leaf(const path& f) {
  auto st = platform::lstat_path(f);
  if (!st) {
    if (st.error().code() == ENOENT) return {};
    return std::unexpected(ProfileFsError::stat(display_path(f), st.error()));
  }
  if (S_ISDIR(st->st_mode))
    return std::unexpected(ProfileFsError::target_is_directory(display_path(f)));
  if (S_ISLNK(st->st_mode)) {
    auto target = platform::stat_path(f);
    if (!target) {
      if (target.error().code() != ENOENT)
        return std::unexpected(ProfileFsError::stat(display_path(f), target.error()));
    } else if (S_ISDIR(target->st_mode)) {
      return std::unexpected(ProfileFsError::target_is_directory(display_path(f)));
    }
  }
  if (auto r = platform::remove_file(f); !r)
    return std::unexpected(ProfileFsError::remove(display_path(f), r.error()));
  return {};
}

std::expected<void, ProfileFsError> write_new_file(const path& f, std::string_view bytes) {
  // O_NOFOLLOW: a link that appeared since the old leaf was removed is refused, not followed.
  auto fd = platform::open_fd(f, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (!fd) return std::unexpected(ProfileFsError::write(display_path(f), fd.error()));
  if (auto r = platform::write_all(fd->get(), bytes); !r)
    return std::unexpected(ProfileFsError::write(display_path(f), r.error()));
  if (auto r = fd->close(); !r)
    return std::unexpected(ProfileFsError::write(display_path(f), r.error()));
  if (auto r = platform::change_mode(f, 0644); !r)
    return std::unexpected(ProfileFsError::set_permissions(display_path(f), r.error()));
  return {};
}

}  // namespace

std::expected<std::vector<std::string>, ProfileFsError> relative_path_components(const path& rel) {
  const std::string& s = rel.native();
  auto invalid = [&] {
    return std::unexpected(ProfileFsError::invalid_relative_path(display_path(rel)));
  };
  if (s.starts_with('/')) return invalid();
  std::vector<std::string> out;
  std::size_t start = 0;
  bool first = true;
  while (start <= s.size()) {
    std::size_t slash = s.find('/', start);
    std::size_t end = slash == std::string::npos ? s.size() : slash;
    std::string_view comp(s.data() + start, end - start);
    if (comp == "..") return invalid();
    if (comp == "." && first) return invalid();
    if (!comp.empty() && comp != ".") out.emplace_back(comp);
    if (!comp.empty()) first = false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

std::expected<void, ProfileFsError> write_generated_file(const path& root, const path& rel,
                                                         std::string_view bytes) {
  auto components = relative_path_components(rel);
  if (!components) return std::unexpected(components.error());
  if (components->empty())
    return std::unexpected(ProfileFsError::invalid_relative_path(display_path(rel)));
  path c = root;
  for (std::size_t i = 0; i + 1 < components->size(); ++i) {
    c /= (*components)[i];
    if (auto r = ensure_real_dir(c); !r) return r;
  }
  const path f = c / components->back();
  if (auto r = remove_old_leaf(f); !r) return r;
  return write_new_file(f, bytes);
}

std::expected<Manifest, GenerationError> read_generation_manifest(const path& generation_dir) {
  auto text = platform::read_file(generation_dir / kManifestFileName);
  if (!text)
    return std::unexpected(GenerationError::read(std::make_shared<const OsError>(text.error())));
  if (!platform::is_valid_utf8(*text))
    return std::unexpected(GenerationError::read(
        platform::make_error<platform::MessageError>("stream did not contain valid UTF-8")));
  auto manifest = parse_manifest(*text);
  if (!manifest) return std::unexpected(GenerationError::parse(manifest.error().ptr()));
  return std::move(*manifest);
}

std::expected<Manifest, GenerationError> read_current_generation_manifest(const path& profile_dir) {
  const path current = profile_dir / kCurrentLinkName;
  if (!exists_following_links(current))
    return std::unexpected(GenerationError::current_not_found(display_path(current)));
  return read_generation_manifest(current);
}

std::expected<Manifest, GenerationError> read_numbered_generation_manifest(const path& profile_dir,
                                                                           std::uint32_t n) {
  const path generation = profile_dir / generation_link_name(n);
  if (!exists_following_links(generation))
    return std::unexpected(GenerationError::generation_not_found(n, display_path(generation)));
  return read_generation_manifest(generation);
}

std::expected<std::optional<Manifest>, GenerationError> read_latest_generation_manifest(
    const path& profile_dir) {
  auto max = max_generation_number(profile_dir);
  if (!max) return std::unexpected(GenerationError::scan_generations(max.error()));
  if (!*max) return std::nullopt;
  auto manifest = read_numbered_generation_manifest(profile_dir, **max);
  if (!manifest) return std::unexpected(manifest.error());
  return std::move(*manifest);
}

std::expected<void, ManifestWriteError> write_generation_manifest(const path& generation_dir,
                                                                  const Manifest& manifest) {
  const std::string text = render_manifest(manifest);
  if (auto r = write_generated_file(generation_dir, path(kManifestFileName), text); !r)
    return std::unexpected(ManifestWriteError::write_generated(
        display_path(generation_dir / kManifestFileName), r.error()));
  return {};
}

}  // namespace tep_nix
