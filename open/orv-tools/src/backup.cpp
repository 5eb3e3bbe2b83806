#include "open/orv-tools/src/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

std::unexpected<ErrorPtr> os_fail(int code) { return platform::fail(OsError(code)); }
std::unexpected<ErrorPtr> os_fail_last() { return os_fail(errno); }

// Path components with empty and "." components dropped; an absolute path starts with "/".
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  if (p.native().starts_with('/')) out.emplace_back("/");
  for (std::string& c : split_components(p.native())) out.push_back(std::move(c));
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

int open_retry(int dir_fd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::openat(dir_fd, name, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens the directory `rel` below `top`, creating missing components with `mode`. No component
// below `top` is followed through a symbolic link: a saved link must never redirect a write.
Result<platform::UniqueFd> open_dir_below(int top, const fs::path& rel, mode_t mode) {
  int raw = ::fcntl(top, F_DUPFD_CLOEXEC, 0);
  if (raw < 0) return os_fail_last();
  platform::UniqueFd cur(raw);
  for (const std::string& c : components(rel)) {
    if (::mkdirat(cur.get(), c.c_str(), mode) != 0 && errno != EEXIST) return os_fail_last();
    int next = open_retry(cur.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (next < 0) return os_fail_last();
    cur.reset(next);
  }
  return cur;
}

Result<void> make_dirs(const fs::path& p, mode_t mode);

// The backup root itself is a path the user gave: links on the way to it are followed.
Result<platform::UniqueFd> open_root(const fs::path& root) {
  int fd = open_retry(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0 && errno == ENOENT) {
    if (auto r = make_dirs(root, 0777); !r) return std::unexpected(r.error());
    fd = open_retry(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY);
  }
  if (fd < 0) return os_fail_last();
  return platform::UniqueFd(fd);
}

Result<std::string> read_link(const fs::path& p) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return os_fail_last();
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<void> unlink_path(const fs::path& p) {
  if (::unlink(p.c_str()) != 0) return os_fail_last();
  return {};
}

Result<void> write_all(int fd, std::string_view data) {
  if (auto w = platform::write_all(fd, data); !w) return os_fail(w.error().code());
  return {};
}

Result<void> close_checked(platform::UniqueFd fd) {
  if (::close(fd.release()) != 0 && errno != EINTR) return os_fail_last();
  return {};
}

Result<void> make_dirs(const fs::path& p, mode_t mode) { return create_dir_all(p, mode); }

}  // namespace

void log_step(std::string_view target, const std::string& message) {
  platform::log::text_logger().info(target, message);
}

Result<void> copy_file_contents(const fs::path& from, int dir_fd, const fs::path& name,
                                int open_flags) {
  int in_raw = open_retry(AT_FDCWD, from.c_str(), O_RDONLY | O_NOFOLLOW);
  if (in_raw < 0) return os_fail_last();
  platform::UniqueFd in(in_raw);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return os_fail_last();
  int out_raw = open_retry(dir_fd, name.c_str(), open_flags | O_WRONLY | O_NOFOLLOW, 0600);
  if (out_raw < 0) return os_fail_last();
  platform::UniqueFd out(out_raw);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail_last();
    }
    if (n == 0) break;
    if (auto r = write_all(out.get(), {buf, static_cast<std::size_t>(n)}); !r) return r;
  }
  // Set after creation: the umask must not take bits away from the copy.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return os_fail_last();
  return close_checked(std::move(out));
}

Result<void> create_dir_all(const fs::path& p, mode_t mode) {
  std::string_view s = p.native();
  while (s.size() > 1 && s.ends_with('/')) s.remove_suffix(1);
  if (s.empty()) return {};
  std::string path(s);
  if (::mkdir(path.c_str(), mode) == 0) return {};
  int err = errno;
  struct stat st {};
  if (err == EEXIST) {
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return os_fail(EEXIST);
  }
  if (err != ENOENT) return os_fail(err);
  fs::path parent = fs::path(path).parent_path();
  if (parent.empty() || parent == fs::path(path)) return os_fail(err);
  if (auto r = create_dir_all(parent, mode); !r) return r;
  if (::mkdir(path.c_str(), mode) == 0) return {};
  err = errno;
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return os_fail(err);
}

Result<void> remove_tree(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return os_fail_last();
  if (S_ISLNK(st.st_mode)) return unlink_path(path);
  if (!S_ISDIR(st.st_mode)) return os_fail(ENOTDIR);
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return os_fail(ec.value());
  return {};
}

Result<void> copy_symlink(const fs::path& from, const fs::path& to) {
  auto text = read_link(from);
  if (!text) return std::unexpected(text.error());
  if (::symlink(text->c_str(), to.c_str()) != 0) return os_fail_last();
  return {};
}

Result<void> write_remove_list(platform::UniqueFd file, const std::vector<fs::path>& entries) {
  for (const fs::path& e : entries) {
    if (auto r = write_all(file.get(), removal_line_for(e) + "\n"); !r) return r;
  }
  return close_checked(std::move(file));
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
      return platform::fail(
          platform::MessageError(platform::fmt("cannot record {} in the backup's removal list: {}",
                                               {platform::display_path(*rel), *why})));
  }
  log_step(kBackupTarget, "(-) " + platform::display_path(*rel));
  recorded_.insert(normal_key(comps, comps.size()));
  new_entries_.push_back(*rel);
  return {};
}

Result<void> Backup::backup_and_remove_file(const fs::path& path) {
  if (!root_) return unlink_path(path);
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
  return unlink_path(path);
}

Result<void> Backup::backup_and_remove_symlink(const fs::path& path) {
  if (!root_) return unlink_path(path);
  Place p = place_of(path);
  log_step(kBackupTarget,
           platform::fmt("(s) {} -> {}", {platform::display_path(path),
                                          platform::display_path(p.place.parent_path())}));
  auto root = open_root(*root_);
  if (!root) return std::unexpected(root.error());
  auto dir = open_dir_below(root->get(), p.rel.parent_path(), 0777);
  if (!dir) return std::unexpected(dir.error());
  auto text = read_link(path);
  if (!text) return std::unexpected(text.error());
  if (::symlinkat(text->c_str(), dir->get(), p.rel.filename().c_str()) != 0) return os_fail_last();
  return unlink_path(path);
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
    if (!*item) return std::unexpected(platform::share(WalkError(item->error())));
    const WalkEntry& e = **item;
    fs::path rel = e.rel.empty() ? name : name / e.rel;
    if (e.type == EntryType::Other) continue;
    auto dir = parent_fd(rel.parent_path());
    if (!dir) return std::unexpected(dir.error());
    fs::path leaf = rel.filename();
    if (e.type == EntryType::Directory) {
      struct stat st {};
      if (::lstat(e.path.c_str(), &st) != 0) return os_fail_last();
      if (::mkdirat(*dir, leaf.c_str(), 0700) != 0 && errno != EEXIST) return os_fail_last();
      dirs.push_back({rel, st.st_mode & 07777});
    } else if (e.type == EntryType::Regular) {
      if (auto r = copy_file_contents(e.path, *dir, leaf, O_CREAT | O_TRUNC); !r) return r;
    } else {
      auto text = read_link(e.path);
      if (!text) return std::unexpected(text.error());
      if (::symlinkat(text->c_str(), *dir, leaf.c_str()) != 0) return os_fail_last();
    }
  }
  open_dir.reset();
  // Children first, so that a directory without write or search permission is set last.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    auto fd = open_dir_below(dir_fd, it->rel, 0700);
    if (!fd) return std::unexpected(fd.error());
    if (::fchmod(fd->get(), it->mode) != 0) return os_fail_last();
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
