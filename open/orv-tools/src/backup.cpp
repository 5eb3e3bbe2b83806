#include "open/orv-tools/src/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <stdexcept>
#include <system_error>

#include "open/orv-tools/src/removal_list.hpp"
#include "open/orv-tools/src/tree_walk.hpp"
#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/logger.hpp"

namespace orv_tools {

namespace fs = std::filesystem;
using platform::ErrorPtr;
using platform::OsError;
using platform::Result;

namespace {

std::unexpected<ErrorPtr> os_fail(const OsError& e) { return platform::fail<OsError>(e); }

Result<void> lift(std::expected<void, OsError> r) {
  if (!r) return os_fail(r.error());
  return {};
}

// Path components with empty and "." components dropped; an absolute path starts with "/".
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  if (p.native().starts_with('/')) out.emplace_back("/");
  for (std::string& c : platform::path_components(p.native())) out.push_back(std::move(c));
  return out;
}

// `path` relative to `base`, compared component by component.
std::optional<fs::path> relative_under(const fs::path& path, const fs::path& base) {
  auto pc = components(path);
  auto bc = components(base);
  if (bc.size() > pc.size()) return std::nullopt;
  for (std::size_t i = 0; i < bc.size(); ++i)
    if (pc[i] != bc[i]) return std::nullopt;
  fs::path rel;
  for (std::size_t i = bc.size(); i < pc.size(); ++i) rel /= pc[i];
  return rel;
}

std::string normal_key(const std::vector<std::string>& comps, std::size_t count) {
  std::string key;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) key += '/';
    key += comps[i];
  }
  return key;
}

// mkdirat that accepts an entry already there (what it is shows when it is opened).
std::expected<void, OsError> make_dir_or_existing(int dir_fd, const fs::path& name, mode_t mode) {
  auto made = platform::make_dir_at(dir_fd, name, mode);
  if (!made && made.error().code() == EEXIST) return {};
  return made;
}

// Opens the directory `rel` below `top`, creating missing components with `mode`. No component
// below `top` is followed through a symbolic link: a saved link must never redirect a write.
Result<platform::UniqueFd> open_dir_below(int top, const fs::path& rel, mode_t mode) {
  auto cur = platform::dup_fd(top);
  if (!cur) return os_fail(cur.error());
  for (const std::string& c : components(rel)) {
    if (auto made = make_dir_or_existing(cur->get(), c, mode); !made) return os_fail(made.error());
    auto next = platform::open_at(cur->get(), c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!next) return os_fail(next.error());
    *cur = std::move(*next);
  }
  return std::move(*cur);
}

// The backup root itself is a path the user gave: links on the way to it are followed.
Result<platform::UniqueFd> open_root(const fs::path& root) {
  auto fd = platform::open_at(AT_FDCWD, root, O_RDONLY | O_DIRECTORY);
  if (!fd && fd.error().code() == ENOENT) {
    if (auto r = platform::create_dir_all(root, 0777); !r) return os_fail(r.error());
    fd = platform::open_at(AT_FDCWD, root, O_RDONLY | O_DIRECTORY);
  }
  if (!fd) return os_fail(fd.error());
  return std::move(*fd);
}

// Saves the link `from` as `name` in the directory `dir_fd`, its text byte for byte.
Result<void> save_symlink(const fs::path& from, int dir_fd, const fs::path& name) {
  auto text = platform::read_link(from);
  if (!text) return os_fail(text.error());
  return lift(platform::make_symlink_at(*text, dir_fd, name));
}

}  // namespace

void log_step(std::string_view target, const std::string& message) {
  platform::log::text_logger().info(target, message);
}

Result<void> copy_file_contents(const fs::path& from, int dir_fd, const fs::path& name,
                                int open_flags) {
  auto in = platform::open_at(AT_FDCWD, from, O_RDONLY | O_NOFOLLOW);
  if (!in) return os_fail(in.error());
  auto st = platform::stat_fd(in->get());
  if (!st) return os_fail(st.error());
  auto out = platform::open_at(dir_fd, name, open_flags | O_WRONLY | O_NOFOLLOW, 0600);
  if (!out) return os_fail(out.error());
  char buf[65536];
  for (;;) {
    auto n = platform::read_some(in->get(), buf);
    if (!n) return os_fail(n.error());
    if (*n == 0) break;
    if (auto w = platform::write_all(out->get(), {buf, *n}); !w) return os_fail(w.error());
  }
  // Set after creation: the umask must not take bits away from the copy.
  if (auto r = platform::change_mode_fd(out->get(), st->st_mode & 07777); !r)
    return os_fail(r.error());
  return lift(out->close());
}

Result<void> remove_tree(const fs::path& path) {
  auto st = platform::lstat_path(path);
  if (!st) return os_fail(st.error());
  if (S_ISLNK(st->st_mode)) return lift(platform::remove_file(path));
  if (!S_ISDIR(st->st_mode)) return os_fail(OsError(ENOTDIR));
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return os_fail(OsError(ec.value()));
  return {};
}

Result<void> copy_symlink(const fs::path& from, const fs::path& to) {
  return save_symlink(from, AT_FDCWD, to);
}

Result<void> write_remove_list(platform::UniqueFd file, const std::vector<fs::path>& entries) {
  for (const fs::path& e : entries) {
    if (auto w = platform::write_all(file.get(), removal_line_for(e) + "\n"); !w)
      return os_fail(w.error());
  }
  return lift(file.close());
}

std::optional<fs::path> Backup::strip_and_join(const fs::path& path) const {
  if (!root_) return std::nullopt;
  auto rel = relative_under(path, base_);
  if (!rel) return std::nullopt;
  return *root_ / *rel;
}

Backup::Place Backup::place_of(const fs::path& path) const {
  auto rel = relative_under(path, base_);
  if (!rel) throw std::logic_error("BUG: unexpected prefix path");
  if (rel->empty()) throw std::logic_error("BUG: missing parent path");
  return {*root_ / *rel, *rel};
}

Result<void> Backup::record_new_entry(const fs::path& target) {
  auto rel = relative_under(target, base_);
  if (!rel) throw std::logic_error("BUG: unexpected prefix path");
  auto comps = components(*rel);
  for (std::size_t n = 0; n <= comps.size(); ++n)
    if (recorded_.contains(normal_key(comps, n))) return {};
  if (root_) {
    if (auto why = removal_line_refusal(*rel))
      return platform::fail<platform::MessageError>(
          platform::fmt("cannot record {} in the backup's removal list: {}",
                        {platform::display_path(*rel), *why}));
  }
  log_step(kBackupTarget, "(-) " + platform::display_path(*rel));
  recorded_.insert(normal_key(comps, comps.size()));
  new_entries_.push_back(*rel);
  return {};
}

Result<void> Backup::backup_and_remove_file(const fs::path& path) {
  if (!root_) return lift(platform::remove_file(path));
  Place p = place_of(path);
  log_step(kBackupTarget,
           platform::fmt("(f) {} -> {}", {platform::display_path(path),
                                          platform::display_path(p.place.parent_path())}));
  auto root = open_root(*root_);
  if (!root) return std::unexpected(root.error());
  auto dir = open_dir_below(root->get(), p.rel.parent_path(), 0777);
  if (!dir) return std::unexpected(dir.error());
  if (auto r = copy_file_contents(path, dir->get(), p.rel.filename(), O_CREAT | O_TRUNC); !r)
    return r;
  return lift(platform::remove_file(path));
}

Result<void> Backup::backup_and_remove_symlink(const fs::path& path) {
  if (!root_) return lift(platform::remove_file(path));
  Place p = place_of(path);
  log_step(kBackupTarget,
           platform::fmt("(s) {} -> {}", {platform::display_path(path),
                                          platform::display_path(p.place.parent_path())}));
  auto root = open_root(*root_);
  if (!root) return std::unexpected(root.error());
  auto dir = open_dir_below(root->get(), p.rel.parent_path(), 0777);
  if (!dir) return std::unexpected(dir.error());
  if (auto r = save_symlink(path, dir->get(), p.rel.filename()); !r) return r;
  return lift(platform::remove_file(path));
}

namespace {

// Saves the tree at `path` into the directory `dir_fd` (under its own name), keeping the
// permission bits of its directories so that applying the backup restores them.
Result<void> save_tree(const fs::path& path, const fs::path& name, int dir_fd) {
  struct DirMode {
    fs::path rel;
    mode_t mode;
  };
  std::vector<DirMode> dirs;
  fs::path open_rel;
  platform::UniqueFd open_dir;
  auto parent_fd = [&](const fs::path& rel_parent) -> Result<int> {
    if (!open_dir || open_rel != rel_parent) {
      auto fd = open_dir_below(dir_fd, rel_parent, 0700);
      if (!fd) return std::unexpected(fd.error());
      open_dir = std::move(*fd);
      open_rel = rel_parent;
    }
    return open_dir.get();
  };
  TreeWalk walk(path);
  while (auto item = walk.next()) {
    if (!*item) return std::unexpected(platform::make_error<WalkError>(item->error()));
    const WalkEntry& e = **item;
    fs::path rel = e.rel.empty() ? name : name / e.rel;
    if (e.type == EntryType::Other) continue;
    auto dir = parent_fd(rel.parent_path());
    if (!dir) return std::unexpected(dir.error());
    fs::path leaf = rel.filename();
    if (e.type == EntryType::Directory) {
      auto st = platform::lstat_path(e.path);
      if (!st) return os_fail(st.error());
      if (auto made = make_dir_or_existing(*dir, leaf, 0700); !made) return os_fail(made.error());
      dirs.push_back({rel, st->st_mode & 07777});
    } else if (e.type == EntryType::Regular) {
      if (auto r = copy_file_contents(e.path, *dir, leaf, O_CREAT | O_TRUNC); !r) return r;
    } else {
      if (auto r = save_symlink(e.path, *dir, leaf); !r) return r;
    }
  }
  open_dir.reset();
  // Children first, so that a directory without write or search permission is set last.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    auto fd = open_dir_below(dir_fd, it->rel, 0700);
    if (!fd) return std::unexpected(fd.error());
    if (auto r = platform::change_mode_fd(fd->get(), it->mode); !r) return os_fail(r.error());
  }
  return {};
}

}  // namespace

Result<void> Backup::backup_and_remove_dir(const fs::path& path) {
  if (root_) {
    Place p = place_of(path);
    log_step(kBackupTarget,
             platform::fmt("(d) {} -> {}", {platform::display_path(path),
                                            platform::display_path(p.place.parent_path())}));
    auto root = open_root(*root_);
    if (!root) return std::unexpected(root.error());
    auto dir = open_dir_below(root->get(), p.rel.parent_path(), 0777);
    if (!dir) return std::unexpected(dir.error());
    if (auto r = save_tree(path, p.rel.filename(), dir->get()); !r) return r;
  }
  return remove_tree(path);
}

}  // namespace orv_tools
