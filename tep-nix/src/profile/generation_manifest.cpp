/*
 * Reads and writes a profile generation's manifest, and writes generated files under a root
 * without writing through symbolic links. write_generated_file checks the relative path's
 * components, makes each parent a real directory and replaces the leaf with a fresh file. The
 * readers find the current link, a numbered generation link or the highest-numbered generation,
 * then read the manifest as UTF-8 text and parse it, mapping each failure to a GenerationError
 * kind.
 */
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
using FsKind = ProfileFsError::Kind;

// Pairs the failure kind with the path as displayed, so each failure site can return the result
// straight from any expected<..., ProfileFsError>.
std::unexpected<ProfileFsError> fs_error(FsKind kind, const path& p,
                                         std::optional<OsError> source = {}) {
  return std::unexpected(ProfileFsError(kind, display_path(p), std::move(source)));
}

// stat follows links, so a dangling link counts as missing, and so does any stat error, not only
// ENOENT.
bool exists_following_links(const path& p) { return platform::stat_path(p).has_value(); }

// A parent component that is a symbolic link to a directory D becomes a real directory whose
// entries link to D's entries, so that writing inside it never changes D itself.
std::expected<void, ProfileFsError> materialise_linked_dir(const path& c) {
  auto text = platform::read_link(c);
  if (!text) return fs_error(FsKind::ReadLink, c, text.error());
  const path target = resolve_link_target(c.parent_path(), *text);
  auto st = platform::stat_path(target);
  if (!st) return fs_error(FsKind::Stat, target, st.error());
  if (!S_ISDIR(st->st_mode)) return fs_error(FsKind::NotDirectory, c);
  auto entries = platform::list_dir(target);
  if (!entries)
    return fs_error(FsKind::ReadDir, target, entries.error());
  std::vector<std::string> names;
  for (platform::DirEntry& e : *entries) names.push_back(std::move(e.name));
  // Sorting makes the order the links are created in independent of the listing order.
  std::sort(names.begin(), names.end());
  // Only the link is removed, never D; a later failure can leave c as an empty or partly filled
  // directory.
  if (auto r = platform::remove_file(c); !r)
    return fs_error(FsKind::Remove, c, r.error());
  if (auto r = platform::make_dir(c, 0777); !r)
    return fs_error(FsKind::CreateDir, c, r.error());
  for (const std::string& name : names) {
    const path link = c / name;
    // Each link's text is target / name, so reading an entry still reaches D's entry while c is
    // now a directory of its own.
    if (auto r = platform::make_symlink((target / name).native(), link); !r)
      return fs_error(FsKind::CreateSymlink, link, r.error());
  }
  return {};
}

// lstat sees a link as a link. A missing component is created, a directory is kept, a link is
// materialised, and anything else fails as NotDirectory.
std::expected<void, ProfileFsError> ensure_real_dir(const path& c) {
  auto st = platform::lstat_path(c);
  if (!st) {
    if (st.error().code() != ENOENT)
      return fs_error(FsKind::Stat, c, st.error());
    if (auto r = platform::make_dir(c, 0777); !r)
      return fs_error(FsKind::CreateDir, c, r.error());
    return {};
  }
  if (S_ISDIR(st->st_mode)) return {};
  if (S_ISLNK(st->st_mode)) return materialise_linked_dir(c);
  return fs_error(FsKind::NotDirectory, c);
}

// Clears the way for a new regular file at `f`: a link is removed, never written through.
std::expected<void, ProfileFsError> remove_old_leaf(const path& f) {
  auto st = platform::lstat_path(f);
  if (!st) {
    if (st.error().code() == ENOENT) return {};
    return fs_error(FsKind::Stat, f, st.error());
  }
  if (S_ISDIR(st->st_mode))
    return fs_error(FsKind::TargetIsDirectory, f);
  // A link to a directory is refused like a directory itself; a dangling link (ENOENT from stat)
  // is simply removed.
  if (S_ISLNK(st->st_mode)) {
    auto target = platform::stat_path(f);
    if (!target) {
      if (target.error().code() != ENOENT)
        return fs_error(FsKind::Stat, f, target.error());
    } else if (S_ISDIR(target->st_mode)) {
      return fs_error(FsKind::TargetIsDirectory, f);
    }
  }
  if (auto r = platform::remove_file(f); !r)
    return fs_error(FsKind::Remove, f, r.error());
  return {};
}

std::expected<void, ProfileFsError> write_new_file(const path& f, std::string_view bytes) {
  // O_NOFOLLOW: a link that appeared since the old leaf was removed is refused, not followed.
  auto fd = platform::open_fd(f, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (!fd) return fs_error(FsKind::Write, f, fd.error());
  if (auto r = platform::write_all(fd->get(), bytes); !r)
    return fs_error(FsKind::Write, f, r.error());
  if (auto r = fd->close(); !r)
    return fs_error(FsKind::Write, f, r.error());
  // The mode is set after closing so the file ends up 0644 whatever mode creation left it with.
  if (auto r = platform::change_mode(f, 0644); !r)
    return fs_error(FsKind::SetPermissions, f, r.error());
  return {};
}

}  // namespace

// Splits on '/' by hand, dropping empty and '.' components. A leading slash, '..' anywhere, or '.'
// before any nonempty component is invalid. Example: "a//./b/" gives [a, b]; "./a" and "a/../b"
// fail; "" gives an empty list.
std::expected<std::vector<std::string>, ProfileFsError> relative_path_components(const path& rel) {
  const std::string& s = rel.native();
  auto invalid = [&] {
    return fs_error(FsKind::InvalidRelativePath, rel);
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
  // Only an empty path reaches here with no components, leaving no leaf to write.
  if (components->empty())
    return fs_error(FsKind::InvalidRelativePath, rel);
  path c = root;
  // Every component but the last is made a real directory in order from root down, so no parent
  // below root is a link when the leaf is written.
  for (std::size_t i = 0; i + 1 < components->size(); ++i) {
    c /= (*components)[i];
    if (auto r = ensure_real_dir(c); !r) return r;
  }
  const path f = c / components->back();
  // Removing the old leaf first means the O_NOFOLLOW create makes a new file rather than writing
  // into the old one or its link target.
  if (auto r = remove_old_leaf(f); !r) return r;
  return write_new_file(f, bytes);
}

std::expected<Manifest, GenerationError> read_generation_manifest(const path& generation_dir) {
  // A read failure and invalid UTF-8 are both reported as Read; only a failed parse is Parse.
  auto text = platform::read_file(generation_dir / kManifestFileName);
  if (!text)
    return std::unexpected(GenerationError(GenerationError::Kind::Read, {}, platform::share(text.error())));
  if (!platform::is_valid_utf8(*text))
    return std::unexpected(
        GenerationError(GenerationError::Kind::Read, {},
                        platform::share(platform::MessageError("stream did not contain valid UTF-8"))));
  auto manifest = parse_manifest(*text);
  if (!manifest) return std::unexpected(
        GenerationError(GenerationError::Kind::Parse, {}, platform::share(manifest.error())));
  return std::move(*manifest);
}

std::expected<Manifest, GenerationError> read_current_generation_manifest(const path& profile_dir) {
  const path current = profile_dir / kCurrentLinkName;
  // The link is followed, so a current link to a vanished generation gives CurrentNotFound, not a
  // read error.
  if (!exists_following_links(current))
    return std::unexpected(
        GenerationError(GenerationError::Kind::CurrentNotFound, {display_path(current)}));
  return read_generation_manifest(current);
}

std::expected<Manifest, GenerationError> read_numbered_generation_manifest(const path& profile_dir,
                                                                           std::uint32_t n) {
  const path generation = profile_dir / generation_link_name(n);
  if (!exists_following_links(generation))
    return std::unexpected(GenerationError(GenerationError::Kind::GenerationNotFound,
                                           {platform::Field::number(n), display_path(generation)}));
  return read_generation_manifest(generation);
}

std::expected<std::optional<Manifest>, GenerationError> read_latest_generation_manifest(
    const path& profile_dir) {
  // A scan failure is ScanGenerations, and no generation at all gives an empty optional. Otherwise
  // the highest number is read as a numbered generation.
  auto max = max_generation_number(profile_dir);
  if (!max) return std::unexpected(GenerationError(GenerationError::Kind::ScanGenerations, {},
                                                  platform::share(max.error())));
  if (!*max) return std::nullopt;
  auto manifest = read_numbered_generation_manifest(profile_dir, **max);
  if (!manifest) return std::unexpected(manifest.error());
  return std::move(*manifest);
}

std::expected<void, ManifestWriteError> write_generation_manifest(const path& generation_dir,
                                                                  const Manifest& manifest) {
  // The manifest is fully rendered before anything on disk changes; any write failure is reported
  // as WriteGenerated with the manifest's full path.
  const std::string text = render_manifest(manifest);
  if (auto r = write_generated_file(generation_dir, path(kManifestFileName), text); !r)
    return std::unexpected(
        ManifestWriteError(ManifestWriteError::Kind::WriteGenerated,
                           {display_path(generation_dir / kManifestFileName)}, platform::share(r.error())));
  return {};
}

}  // namespace tep_nix
