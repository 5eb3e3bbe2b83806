#include "open/orv-tools/src/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "open/orv-tools/src/removal_list.hpp"
#include "open/orv-tools/src/tree_walk.hpp"
#include "platform/core/text.hpp"
#include "platform/fs/copy_contents.hpp"
#include "platform/fs/dir.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/logger.hpp"

namespace orv_tools {

namespace fs = std::filesystem;
using platform::ErrorPtr;
using platform::OsError;
using platform::Result;

namespace {

std::unexpected<ErrorPtr> os_fail(const OsError& e) { return platform::fail(e); }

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

// The bits of a directory of the backup tree that stands for the destination's directory
// `original` (nullopt when it cannot be examined) and belongs to `group`: all of the owner's,
// who fills it, and of the group's and the others' only those that `original` grants and the
// umask leaves; the group's only where both directories belong to one group. Whatever is saved
// below it is then open to no one who could not reach it in the destination.
mode_t standing_bits(const std::optional<struct stat>& original, gid_t group, mode_t umask) {
  if (!original) return 0700;
  mode_t granted = original->st_mode & 0007;
  if (original->st_gid == group) granted |= original->st_mode & 0070;
  return 0700 | (granted & ~umask);
}

// Gives the directory just made and opened as `fd` the bits of one that stands for the
// destination's directory `original`.
Result<void> narrow_to(int fd, const fs::path& original, mode_t umask) {
  auto made = platform::stat_fd(fd);
  if (!made) return os_fail(made.error());
  std::optional<struct stat> st;
  if (auto o = platform::stat_path(original)) st = *o;
  return lift(platform::change_mode_fd(fd, standing_bits(st, made->st_gid, umask)));
}

// Makes the directory `name` in `parent` (`rel` below the backup root) that stands for a
// directory of the destination, and opens it; fails with EEXIST when something is there.
using MakeStanding = std::function<Result<platform::UniqueFd>(int parent, const std::string& name,
                                                              const fs::path& rel)>;

// Opens the directory `rel` below `top`, creating missing components with `mode` (and listing
// them in `created` when given). No component below `top` is followed through a symbolic link:
// a saved link must never redirect a write. With `standing`, a missing component is made by it.
Result<platform::UniqueFd> open_dir_below(int top, const fs::path& rel, mode_t mode,
                                          std::vector<fs::path>* created = nullptr,
                                          const MakeStanding* standing = nullptr) {
  auto cur = platform::dup_fd(top);
  if (!cur) return os_fail(cur.error());
  fs::path so_far;
  for (const std::string& c : components(rel)) {
    so_far /= c;
    if (standing) {
      // Most saves go where others went before: a directory there is only opened.
      auto there = platform::open_at(cur->get(), c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (there) {
        *cur = std::move(*there);
        continue;
      }
      if (there.error().code() != ENOENT) return os_fail(there.error());
      auto made = (*standing)(cur->get(), c, so_far);
      if (made) {
        if (created) created->push_back(so_far);
        *cur = std::move(*made);
        continue;
      }
      auto cause = std::dynamic_pointer_cast<const OsError>(made.error());
      if (!cause || cause->code() != EEXIST) return std::unexpected(made.error());
    } else {
      auto made = platform::make_dir_at(cur->get(), c, mode);
      if (made && created) created->push_back(so_far);
      if (!made && made.error().code() != EEXIST) return os_fail(made.error());
    }
    auto next = platform::open_at(cur->get(), c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!next) return os_fail(next.error());
    *cur = std::move(*next);
  }
  return std::move(*cur);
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

mode_t current_umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

const char* own_list_mark() {
  return ::geteuid() == 0 ? "trusted.orv-tools.removal-list" : "user.orv-tools.removal-list";
}

namespace {

// Whether the entry at `path` (`st` its lstat) is a directory of saves in progress that a run
// of this program left: made by the user this run runs as, and marked.
bool own_saving_leftover(const fs::path& path, const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         platform::has_xattr(path, saving_mark()).value_or(false);
}

// The length of the whole lines at the start of the file `fd`, `size` bytes long: up to and
// with its last "\n" (0 without one).
Result<off_t> whole_lines_length(int fd, off_t size) {
  char buf[4096];
  for (off_t end = size; end > 0;) {
    off_t start = end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
    std::span<char> part(buf, static_cast<std::size_t>(end - start));
    auto n = platform::read_some_at(fd, part, start);
    if (!n) return os_fail(n.error());
    if (*n < part.size()) return os_fail(OsError(EIO));  // the file shrank under the run
    for (std::size_t i = part.size(); i > 0; --i)
      if (buf[i - 1] == '\n') return start + static_cast<off_t>(i);
    end = start;
  }
  return 0;
}

}  // namespace

Result<void> copy_file_contents(const fs::path& from, int dir_fd, const fs::path& name,
                                int open_flags, mode_t umask) {
  auto in = platform::open_at(AT_FDCWD, from, O_RDONLY | O_NOFOLLOW);
  if (!in) return os_fail(in.error());
  auto st = platform::stat_fd(in->get());
  if (!st) return os_fail(st.error());
  mode_t mode = st->st_mode & 07777;
  // A new file gets its permission bits at creation when the umask takes none of them away;
  // special bits are only ever set on the complete copy.
  bool mode_at_creation = (open_flags & O_EXCL) && !(mode & 07000) && (mode & ~umask) == mode;
  auto out = platform::open_at(dir_fd, name, open_flags | O_WRONLY | O_NOFOLLOW,
                               mode_at_creation ? mode : 0600);
  if (!out) return os_fail(out.error());
  auto size = S_ISREG(st->st_mode) ? std::optional<std::uint64_t>(st->st_size) : std::nullopt;
  if (auto r = platform::copy_contents(in->get(), out->get(), size); !r) return os_fail(r.error());
  // Written out while the next file is copied: the sync that ends the batch or the run then
  // waits for less.
  platform::start_writeback(out->get());
  if (mode_at_creation) return lift(out->close());
  // Set after creation: the umask must not take bits away from the copy. A setuid or setgid
  // bit means "run as that owner": on a copy owned by someone else it would grant their rights.
  if (mode & (S_ISUID | S_ISGID)) {
    auto out_st = platform::stat_fd(out->get());
    if (!out_st) return os_fail(out_st.error());
    if (out_st->st_uid != st->st_uid) mode &= ~(S_ISUID | S_ISGID);
    if (out_st->st_gid != st->st_gid) mode &= ~S_ISGID;
  }
  if (auto r = platform::change_mode_fd(out->get(), mode); !r) return os_fail(r.error());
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

Result<void> Backup::make_root() const {
  auto made = platform::make_dir(*root_, 0700);
  if (!made && made.error().code() == ENOENT) {
    fs::path top = root_->has_filename() ? *root_ : root_->parent_path();
    if (auto r = platform::create_dir_all(top.parent_path(), 0777); !r) return os_fail(r.error());
    made = platform::make_dir(*root_, 0700);
  }
  if (!made) return made.error().code() == EEXIST ? Result<void>{} : os_fail(made.error());
  auto fd = platform::open_at(AT_FDCWD, *root_, O_RDONLY | O_DIRECTORY);
  if (!fd) return os_fail(fd.error());
  return narrow_to(fd->get(), base_, umask_);
}

// The backup root itself is a path the user gave: links on the way to it are followed.
Result<platform::UniqueFd> Backup::open_root() const {
  auto fd = platform::open_at(AT_FDCWD, *root_, O_RDONLY | O_DIRECTORY);
  if (!fd && fd.error().code() == ENOENT) {
    if (auto r = make_root(); !r) return std::unexpected(r.error());
    fd = platform::open_at(AT_FDCWD, *root_, O_RDONLY | O_DIRECTORY);
  }
  if (!fd) return os_fail(fd.error());
  return std::move(*fd);
}

Result<void> Backup::record_new_entry(const fs::path& target) {
  auto rel = relative_under(target, base_);
  if (!rel) throw std::logic_error("BUG: unexpected prefix path");
  auto comps = components(*rel);
  if (root_ && comps.empty()) return {};
  if (covered(comps) || added_earlier(key_of(target))) return {};
  if (auto r = check_recordable(*rel); !r) return r;
  if (list_path_) {
    if (!list_) {
      if (auto r = open_list(); !r) return r;
    }
    list_unsynced_ = true;
    std::string line = removal_line_for(*rel) + "\n";
    if (auto w = platform::write_all(list_.get(), line); !w) {
      // What part of the line the file took names a prefix of the entry (`usr` of
      // `usr/share/x`): it goes again, on disk before the failure is reported.
      if (platform::truncate_fd(list_.get(), list_size_)) (void)platform::fsync_fd(list_.get());
      return os_fail(w.error());
    }
    list_size_ += static_cast<off_t>(line.size());
  }
  log_step(kBackupTarget, "(-) " + platform::display_path(*rel));
  note_done();
  recorded_.insert(normal_key(comps, comps.size()));
  new_entries_.push_back(*rel);
  return {};
}

Result<void> Backup::open_list() {
  auto fd = platform::open_fd(*list_path_, O_RDWR | O_CREAT | O_APPEND, 0666);
  if (!fd) return os_fail(fd.error());
  auto size = platform::seek_end(fd->get());
  if (!size) return os_fail(size.error());
  auto whole = whole_lines_length(fd->get(), static_cast<off_t>(*size));
  if (!whole) return std::unexpected(whole.error());
  if (*whole != static_cast<off_t>(*size)) {
    if (auto r = platform::truncate_fd(fd->get(), *whole); !r) return os_fail(r.error());
  }
  // Marked before its first line: from then on, the reader knows a last line without its "\n"
  // as one cut short. A file system without extended attributes leaves it unmarked.
  (void)platform::set_empty_xattr(*list_path_, own_list_mark());
  list_ = std::move(*fd);
  list_size_ = *whole;
  list_new_ = true;  // its name, its mark and its cut are synced with its first lines
  return {};
}

namespace {

// The place of the entry `name` of the directory whose place is `dir`.
std::string join_key(std::string_view dir, std::string_view name) {
  std::string key(dir == "/" ? std::string_view() : dir);
  key += '/';
  key += name;
  return key;
}

}  // namespace

void Backup::extend(std::vector<RemovalRule> earlier) {
  earlier_added_.clear();
  earlier_by_dir_.clear();
  std::unordered_map<fs::path, std::string> dir_keys;  // one look per directory part
  for (RemovalRule& rule : earlier) {
    auto [at, fresh] = dir_keys.try_emplace(rule.dir);
    if (fresh) {
      bool touched = false;
      at->second = place_key(base_ / rule.dir, true, touched);
    }
    if (const auto& name = rule.matcher.literal())
      earlier_added_.insert(join_key(at->second, *name));
    else
      earlier_by_dir_[at->second].push_back(std::move(rule));
  }
}

bool Backup::added_earlier(const std::string& key) const {
  if (earlier_added_.empty() && earlier_by_dir_.empty()) return false;
  // Each place on the way, from the top: the one that ends at `end`, in the directory that
  // ends at `slash`.
  for (std::size_t slash = key.find('/'); slash != std::string::npos && slash + 1 < key.size();) {
    std::size_t next = key.find('/', slash + 1);
    std::size_t end = next == std::string::npos ? key.size() : next;
    if (earlier_added_.contains(key.substr(0, end))) return true;
    if (!earlier_by_dir_.empty()) {
      auto rules = earlier_by_dir_.find(slash == 0 ? std::string("/") : key.substr(0, slash));
      std::string_view name(key.data() + slash + 1, end - slash - 1);
      if (rules != earlier_by_dir_.end())
        for (const RemovalRule& rule : rules->second)
          if (rule.matcher.matches(name)) return true;
    }
    slash = next;
  }
  return false;
}

std::string Backup::key_of(const fs::path& path) {
  if (!inspected_.empty()) return inspected_;
  bool touched = false;
  if (!base_key_) base_key_ = place_key(base_, true, touched);
  std::string key = *base_key_;
  auto rel = relative_under(path, base_);
  if (!rel) throw std::logic_error("BUG: unexpected prefix path");
  for (const std::string& c : components(*rel)) key = join_key(key, c);
  return key;
}

std::optional<fs::path> Backup::rel_of_key(const std::string& key) {
  bool touched = false;
  if (!base_key_) base_key_ = place_key(base_, true, touched);
  std::string_view base = *base_key_ == "/" ? std::string_view() : *base_key_;
  if (key.size() <= base.size() + 1 || !key.starts_with(base) || key[base.size()] != '/')
    return std::nullopt;
  return fs::path(key.substr(base.size() + 1));
}

bool Backup::covered(const std::vector<std::string>& comps) const {
  for (std::size_t n = 0; n <= comps.size(); ++n)
    if (recorded_.contains(normal_key(comps, n))) return true;
  return false;
}

Result<void> Backup::check_recordable(const fs::path& rel) const {
  if (!root_) return {};
  if (auto why = removal_line_refusal(rel))
    return platform::fail(platform::MessageError(platform::fmt(
        "cannot record {} in the backup's removal list: {}", {platform::display_path(rel), *why})));
  return {};
}

Result<void> Backup::close_list() {
  if (!list_) return {};
  return lift(list_.close());
}

void Backup::protect(const fs::path& dir) {
  if (auto st = platform::stat_path(dir)) protected_.emplace_back(st->st_dev, st->st_ino);
}

bool Backup::is_protected(const struct stat& st) const {
  for (const auto& [dev, ino] : protected_)
    if (st.st_dev == dev && st.st_ino == ino) return true;
  return false;
}

Result<Backup::OpenPlace> Backup::open_place(const fs::path& path, char tag,
                                             const std::optional<fs::path>& rel) {
  Place where = rel ? Place{*root_ / *rel, *rel} : place_of(path);
  log_step(kBackupTarget,
           platform::fmt("({}) {} -> {}", {std::string(1, tag), platform::display_path(path),
                                           platform::display_path(where.place.parent_path())}));
  auto root = open_root();
  if (!root) return std::unexpected(root.error());
  OpenPlace out{where, {}, where.rel.filename(), {}, {}, {}, {}};
  auto saving = saving_dir();
  if (!saving) return std::unexpected(saving.error());
  MakeStanding standing = [this](int parent, const std::string& name, const fs::path& rel) {
    return make_standing(parent, name, rel);
  };
  auto dir = open_dir_below(root->get(), where.rel.parent_path(), 0777, &out.created, &standing);
  if (!dir) return std::unexpected(dir.error());
  out.dir = std::move(*dir);
  out.temp_dir = *saving;
  out.temp = std::to_string(saves_++);
  out.temp_path = saving_path_ / out.temp;
  return out;
}

Result<void> Backup::check_saving_place() const {
  fs::path path = saving_path();
  auto there = platform::maybe_lstat(path);
  if (!there) return os_fail(there.error());
  // An empty directory loses nothing when it goes: one that a run made and was killed before
  // it could mark it.
  if (!*there || own_saving_leftover(path, **there)) return {};
  if (S_ISDIR((*there)->st_mode)) {
    auto entries = platform::list_dir(path);
    if (entries && entries->empty()) return {};
  }
  return platform::fail(platform::MessageError(platform::fmt(
      "refusing to back up into {}: {} is in the way of the saves in progress, and it is no "
      "leftover of this program's",
      {platform::display_path(root_->parent_path()), platform::display_path(path)})));
}

Result<int> Backup::saving_dir() {
  if (saving_) return saving_.get();
  saving_path_ = saving_path();
  if (auto r = check_saving_place(); !r) return std::unexpected(r.error());
  auto there = platform::maybe_lstat(saving_path_);
  if (!there) return os_fail(there.error());
  if (*there && own_saving_leftover(saving_path_, **there)) {
    std::error_code ignored;
    fs::remove_all(saving_path_, ignored);  // left by a crash
  } else if (*there) {
    (void)platform::remove_at(AT_FDCWD, saving_path_, true);  // empty
  }
  if (auto r = platform::make_dir(saving_path_, 0700); !r) return os_fail(r.error());
  // Marked before anything is saved into it; where the mark cannot be set, a leftover holding
  // saves stays for its owner to clear.
  (void)platform::set_empty_xattr(saving_path_, saving_mark());
  auto fd = platform::open_at(AT_FDCWD, saving_path_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return os_fail(fd.error());
  saving_ = std::move(*fd);
  return saving_.get();
}

namespace {

// The mark of a directory of the backup tree that only holds saves below it and stands for the
// destination's directory at its place, never saved whole: in the namespace of the list's mark.
const char* standing_mark() {
  return ::geteuid() == 0 ? "trusted.orv-tools.standing" : "user.orv-tools.standing";
}

}  // namespace

// Made and marked in the directory of saves in progress, then renamed into place: no directory
// of the backup tree stands at its place without its mark, which a save of the directory itself
// merged into it later must find (see finish_save). Where no mark can be set, this run still
// knows it.
Result<platform::UniqueFd> Backup::make_standing(int parent, const std::string& name,
                                                 const fs::path& rel) {
  fs::path temp = "s" + std::to_string(saves_++);
  fs::path temp_path = saving_path_ / temp;
  if (auto made = platform::make_dir_at(saving_.get(), temp, 0700); !made)
    return os_fail(made.error());
  auto fd = platform::open_at(saving_.get(), temp, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  Result<void> r = fd ? Result<void>{} : os_fail(fd.error());
  if (r) (void)platform::set_empty_xattr(temp_path, standing_mark());
  if (r) r = narrow_to(fd->get(), base_ / rel, umask_);
  std::expected<void, OsError> placed;
  if (r) placed = platform::rename_at(saving_.get(), temp, parent, name, false);
  if (!r || !placed) (void)platform::remove_at(saving_.get(), temp, true);
  if (!r) return std::unexpected(r.error());
  if (!placed && placed.error().code() != EXDEV && placed.error().code() != EINVAL)
    return os_fail(placed.error());
  if (!placed) {
    // The root is a mount of its own, or its file system renames only over what is there:
    // made in place, marked right after.
    if (auto made = platform::make_dir_at(parent, name, 0700); !made) return os_fail(made.error());
    fd = platform::open_at(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!fd) return os_fail(fd.error());
    (void)platform::set_empty_xattr(*root_ / rel, standing_mark());
    if (auto n = narrow_to(fd->get(), base_ / rel, umask_); !n) return std::unexpected(n.error());
  }
  standing_made_.insert(*root_ / rel);
  return std::move(*fd);
}

namespace {

// Deletes from the saved copy at `saved` whatever still exists at `original`, keeping the
// copies of what is gone; empty saved directories of still existing ones go too.
void prune_saved(const fs::path& saved, const fs::path& original) {
  auto st = platform::lstat_path(saved);
  if (!st) return;
  bool original_exists = platform::lstat_path(original).has_value();
  if (!S_ISDIR(st->st_mode)) {
    if (original_exists) (void)platform::remove_file(saved);
    return;
  }
  if (auto entries = platform::list_dir(saved)) {
    for (const auto& e : *entries) prune_saved(saved / e.name, original / e.name);
  }
  if (original_exists) (void)platform::remove_at(AT_FDCWD, saved, true);
}

}  // namespace

// Removes `path` (nothing when empty), then the directories made for the save when they are
// empty.
void Backup::discard(const OpenPlace& place, const fs::path& path) const {
  std::error_code ignored;
  if (!path.empty()) fs::remove_all(path, ignored);
  for (auto it = place.created.rbegin(); it != place.created.rend(); ++it)
    (void)platform::remove_at(AT_FDCWD, *root_ / *it, true);
}

namespace {

// Whether the directory `dir` of the backup tree only stands for its place (see
// make_standing): what this run made so, or what carries the mark.
using IsStanding = std::function<bool(const fs::path& dir)>;

// Moves the saved tree `from` into the existing directory `to`, entry by entry: an earlier save
// (of an earlier run, or an entry the removal list took from inside it) stays beside the new
// one. A directory `to` that only stood for its place takes the bits of the saved directory,
// which it now stands for whole (and loses the mark); an earlier run's save of the directory
// keeps its own, the older ones.
Result<void> merge_saved_dir(const fs::path& from, const fs::path& to,
                             const IsStanding& is_standing, const char* mark) {
  auto entries = platform::list_dir(from);
  if (!entries) return os_fail(entries.error());
  for (const auto& e : *entries) {
    auto src = platform::lstat_path(from / e.name);
    auto dst = platform::maybe_lstat(to / e.name);
    if (!src) return os_fail(src.error());
    if (!dst) return os_fail(dst.error());
    if (*dst && S_ISDIR((*dst)->st_mode) && S_ISDIR(src->st_mode)) {
      if (auto r = merge_saved_dir(from / e.name, to / e.name, is_standing, mark); !r) return r;
    } else if (*dst) {
      // The earlier save is the older version: it stays.
      if (auto r = platform::remove_path_any(from / e.name); !r) return os_fail(r.error());
    } else if (auto r = platform::rename_path(from / e.name, to / e.name); !r) {
      return os_fail(r.error());
    }
  }
  if (is_standing(to)) {
    auto saved = platform::lstat_path(from);
    if (!saved) return os_fail(saved.error());
    if (auto r = platform::change_mode(to, saved->st_mode & 07777); !r) return os_fail(r.error());
    auto unmarked = platform::remove_xattr(to, mark);
    if (!unmarked && unmarked.error().code() != ENODATA && unmarked.error().code() != ENOTSUP)
      return os_fail(unmarked.error());
  }
  return lift(platform::remove_at(AT_FDCWD, from, true));
}

// A saved file may replace an earlier saved file at `place`, never a link or a directory.
Result<void> check_file_place(const fs::path& place) {
  auto there = platform::maybe_lstat(place);
  if (!there) return os_fail(there.error());
  if (*there && S_ISLNK((*there)->st_mode)) return os_fail(OsError(ELOOP));
  if (*there && S_ISDIR((*there)->st_mode)) return os_fail(OsError(EISDIR));
  return {};
}

// Where a complete save is, and where it goes.
struct SaveMove {
  int temp_dir;
  const fs::path& temp;       // the name in `temp_dir`
  const fs::path& temp_path;  // the same as a path
  int dir_fd;
  const fs::path& parent;  // `dir_fd` as a path
  const fs::path& name;
};

// Puts a complete save in its place. A file replaces an earlier saved file but never a link
// or a directory there; a link never replaces anything; a directory joins an earlier one.
Result<void> finish_save(const SaveMove& m, char tag, const IsStanding& is_standing) {
  if (tag == 's') return lift(platform::rename_at(m.temp_dir, m.temp, m.dir_fd, m.name, false));
  if (tag == 'f') {
    if (auto r = check_file_place(m.parent / m.name); !r) return r;
    // An earlier save of the same path (of this batch) is the older version: it stays.
    auto moved = platform::rename_at(m.temp_dir, m.temp, m.dir_fd, m.name, false);
    if (!moved && moved.error().code() == EEXIST)
      return lift(platform::remove_at(m.temp_dir, m.temp, false));
    return lift(moved);
  }
  auto there = platform::maybe_lstat(m.parent / m.name);
  if (!there) return os_fail(there.error());
  if (*there) {
    if (!S_ISDIR((*there)->st_mode)) return os_fail(OsError(ENOTDIR));
    return merge_saved_dir(m.temp_path, m.parent / m.name, is_standing, standing_mark());
  }
  return lift(platform::rename_at(m.temp_dir, m.temp, m.dir_fd, m.name));
}

// Saves the file, link or directory `path` by renaming it into its place, under the rules of
// `finish_save`: one step that saves and removes it, so that it is in one place or the other
// whatever happens. False when it is to be copied instead: the backup lies on another file
// system, the file carries a setuid or setgid bit, which a copy drops for another owner, or it
// has other names, through which a later write would change the saved version. A directory
// (already found movable by `moves_whole`) is moved only into a free place, an earlier save
// there being merged by the copy, and only where the rename works (not a mount point, a file
// system with RENAME_NOREPLACE).
Result<bool> move_into_place(const fs::path& path, int dir_fd, const fs::path& place, char tag) {
  if (tag == 'f') {
    auto st = platform::lstat_path(path);
    if (!st) return os_fail(st.error());
    if ((st->st_mode & (S_ISUID | S_ISGID)) || st->st_nlink > 1) return false;
    if (auto r = check_file_place(place); !r) return std::unexpected(r.error());
  }
  auto moved = platform::rename_into(path, dir_fd, place.filename(), tag == 'f');
  if (moved) return true;
  if (moved.error().code() == EXDEV) return false;
  // A failed rename changed nothing: the copy then meets what it always met.
  if (tag == 'd') return false;
  return os_fail(moved.error());
}

}  // namespace

template <class Save>
Result<void> Backup::save_then_remove(const fs::path& path, char tag, bool movable, Save save,
                                      Change remove) {
  // Below what this run already saved or added, the first save or the list undoes it; nothing
  // of an entry that the backup being extended added is to come back. Either counts for the
  // place: another name of it met later is not saved either.
  if (done_at_or_above()) return then(std::move(remove));
  std::string key = key_of(path);
  if (added_earlier(key)) {
    note_done();
    return then(std::move(remove));
  }
  // The save goes where the place lies in the destination, whichever name of it the run
  // meets: so a save of it already there is found by any of them, and a name reached through
  // a link of the destination never stands in the backup tree for the link, which then could
  // not be saved there itself.
  auto place = open_place(path, tag, rel_of_key(key));
  if (!place) return std::unexpected(place.error());
  auto there = platform::maybe_lstat(place->where.place);
  if (!there) discard(*place, {});
  if (!there) return os_fail(there.error());
  if (*there && (tag != 'd' || !S_ISDIR((*there)->st_mode))) {
    // A save of this path is already there, of an earlier run or an earlier step of this one:
    // the older version, which undoing needs, stays.
    discard(*place, {});
    note_done();
    // A saved directory, put back over one that stands at its place then, would keep that
    // one's bits: whatever comes here now is to go whole first.
    if (S_ISDIR((*there)->st_mode)) {
      if (auto r = record_new_entry(path); !r) return r;
    }
    return then(std::move(remove));
  }
  if (movable) {
    auto moved = move_into_place(path, place->dir.get(), place->where.place, tag);
    if (!moved) discard(*place, {});
    if (!moved) return std::unexpected(moved.error());
    if (*moved) {
      note_done();
      return {};
    }
  }
  Result<void> saved = save(place->temp_dir, place->temp);
  if (!saved) {
    discard(*place, place->temp_path);
    // What waits came before this entry: it is done all the same, and its failure comes first.
    if (auto settled = settle(); !settled) return settled;
    return saved;
  }
  std::size_t index = staged_.size();
  std::shared_ptr<platform::UniqueFd>& dir = staged_dir_of_[place->where.place.parent_path()];
  if (!dir) dir = std::make_shared<platform::UniqueFd>(std::move(place->dir));
  place->dir.reset();
  staged_.push_back({std::move(*place), path, tag, std::move(remove), dir});
  note_done();
  waiting_.push_back({[this, index]() -> Result<void> {
                        Staged& s = staged_[index];
                        Result<void> removed = s.remove();
                        if (!removed) {
                          // Applying the backup would fail on (or wrongly put back) what is
                          // still there.
                          prune_saved(s.place.where.place, s.original);
                          discard(s.place, {});
                        }
                        return removed;
                      },
                      index});
  note_waiting();
  if (waiting_.size() >= kBatch || staged_dir_of_.size() >= kBatchDirs) return settle();
  return {};
}

Result<void> Backup::then(Change change) {
  if (staged_.empty() && waiting_.empty() && !list_unsynced_) return change();
  waiting_.push_back({std::move(change), std::nullopt});
  note_waiting();
  if (waiting_.size() >= kBatch) return settle();
  return {};
}

Result<void> Backup::settle() {
  Result<void> r;
  std::size_t placed = 0;  // saves renamed into their places
  if (!staged_.empty()) {
    r = lift(platform::sync_file_system_fd(saving_.get()));  // their contents
    while (r && placed < staged_.size()) {
      const OpenPlace& p = staged_[placed].place;
      r = finish_save({p.temp_dir, p.temp, p.temp_path, staged_[placed].dir->get(),
                       p.where.place.parent_path(), p.name},
                      staged_[placed].tag, [this](const fs::path& dir) {
                        return standing_made_.erase(dir) > 0 ||
                               platform::has_xattr(dir, standing_mark()).value_or(false);
                      });
      if (r) ++placed;
    }
    for (std::size_t i = placed; i < staged_.size(); ++i)
      discard(staged_[i].place, staged_[i].place.temp_path);
    if (placed > 0) {
      // Their names, and the directories made for them.
      auto synced = lift(platform::sync_file_system_fd(saving_.get()));
      if (r) r = synced;
    }
  }
  if (r && list_unsynced_) {
    r = lift(list_new_ ? platform::fsync_fd(list_.get()) : platform::fdatasync_fd(list_.get()));
    if (r && list_new_)
      r = lift(platform::fsync_path(list_path_->parent_path().empty() ? fs::path(".")
                                                                      : list_path_->parent_path()));
    if (r) list_unsynced_ = list_new_ = false;
  }
  // A removal that fails takes its own save back.
  std::size_t ran = 0;
  while (r && ran < waiting_.size()) r = waiting_[ran++].change();
  // The originals of what did not run stay: their saves go again.
  for (std::size_t i = ran; i < waiting_.size(); ++i) {
    const auto& w = waiting_[i];
    if (!w.staged || *w.staged >= placed) continue;
    const Staged& s = staged_[*w.staged];
    prune_saved(s.place.where.place, s.original);
    discard(s.place, {});
  }
  staged_.clear();
  staged_dir_of_.clear();
  waiting_.clear();
  waiting_at_.clear();
  waiting_above_.clear();
  return r;
}

std::string Backup::place_key(const fs::path& path, bool follow_last, bool& touched) const {
  // Components still to follow, the next one last.
  std::vector<std::string> todo = platform::path_components(fs::absolute(path).native());
  std::ranges::reverse(todo);
  std::string cur;  // "" stands for "/"
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.back());
    todo.pop_back();
    if (c == "..") {
      cur.resize(cur.empty() ? 0 : cur.rfind('/'));
      continue;
    }
    std::string next = cur + '/' + c;
    if (todo.empty() && !follow_last) {
      cur = std::move(next);
      break;
    }
    if (waiting_at_.contains(next)) touched = true;
    auto st = platform::lstat_path(next);
    // A missing entry (or a loop of links) leaves the rest as it is written.
    if (!st || !S_ISLNK(st->st_mode) || ++links > 40) {
      cur = std::move(next);
      continue;
    }
    auto text = platform::read_link(next);
    if (!text) {
      cur = std::move(next);
      continue;
    }
    if (text->starts_with('/')) cur.clear();
    auto more = platform::path_components(*text);
    todo.insert(todo.end(), more.rbegin(), more.rend());
  }
  return cur.empty() ? std::string("/") : cur;
}

namespace {

// Whether `places` holds `key` or a place above it.
bool at_or_above(const std::unordered_set<std::string>& places, const std::string& key) {
  if (places.empty()) return false;
  for (std::size_t end = key.size(); end > 0; end = key.rfind('/', end - 1))
    if (places.contains(key.substr(0, end))) return true;
  return false;
}

}  // namespace

bool Backup::waits_at_or_above(const std::string& key) const {
  return at_or_above(waiting_at_, key);
}

bool Backup::done_at_or_above() const {
  return !inspected_.empty() && at_or_above(done_, inspected_);
}

Result<bool> Backup::inspect_key(std::string key, bool touched) {
  touched = touched || waits_at_or_above(key) || waiting_above_.contains(key);
  inspected_ = std::move(key);
  if (!touched) return false;
  if (auto r = settle(); !r) return std::unexpected(r.error());
  return true;
}

Result<bool> Backup::inspect(const fs::path& path, bool links) {
  bool touched = false;
  if (links) {
    std::string key = place_key(path, false, touched);
    return inspect_key(std::move(key), touched);
  }
  if (!base_key_) base_key_ = place_key(base_, true, touched);
  std::string key = *base_key_ == "/" ? std::string() : *base_key_;
  auto rel = relative_under(path, base_);
  if (!rel) throw std::logic_error("BUG: unexpected prefix path");
  for (const std::string& c : components(*rel)) key += '/' + c;
  return inspect_key(key.empty() ? std::string("/") : std::move(key), touched);
}

Result<std::string> Backup::enter(const fs::path& dir) {
  bool touched = false;
  std::string key = place_key(dir, true, touched);
  if (touched || waits_at_or_above(key)) {
    if (auto r = settle(); !r) return std::unexpected(r.error());
  }
  return key;
}

Result<bool> Backup::inspect_in(const std::string& dir, std::string_view name) {
  std::string key = dir == "/" ? std::string() : dir;
  key += '/';
  key += name;
  return inspect_key(std::move(key), false);
}

void Backup::note_done() {
  if (!inspected_.empty()) done_.insert(inspected_);
}

void Backup::note_waiting() {
  if (inspected_.empty() || !waiting_at_.insert(inspected_).second) return;
  for (std::size_t end = inspected_.rfind('/'); end != std::string::npos && end > 0;
       end = inspected_.rfind('/', end - 1))
    if (!waiting_above_.insert(inspected_.substr(0, end)).second) break;
}

void Backup::note_changed(const fs::path& dir) {
  auto st = platform::stat_path(dir);
  if (!st) return;
  for (const Changed& c : changed_)
    if (c.dev == st->st_dev) return;
  // Held open: a later step of the run may remove the directory.
  auto fd = platform::open_at(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY);
  changed_.push_back({st->st_dev, fd ? std::move(*fd) : platform::UniqueFd(), dir});
}

Result<void> Backup::end_run(bool synced) {
  if (saving_) {
    saving_.reset();
    (void)platform::remove_at(AT_FDCWD, saving_path_, true);
  }
  if (!synced) return {};
  for (const Changed& c : changed_) {
    auto r = c.fd ? platform::sync_file_system_fd(c.fd.get()) : platform::sync_path(c.path);
    if (!r) return os_fail(r.error());
  }
  return {};
}

Result<void> Backup::backup_and_remove_file(const fs::path& path) {
  auto remove = [path] { return lift(platform::remove_file(path)); };
  if (!root_) return remove();
  return save_then_remove(
      path, 'f', true,
      [&](int dir, const fs::path& temp) {
        return copy_file_contents(path, dir, temp, O_CREAT | O_EXCL, umask_);
      },
      remove);
}

Result<void> Backup::backup_and_remove_symlink(const fs::path& path) {
  auto remove = [path] { return lift(platform::remove_file(path)); };
  if (!root_) return remove();
  return save_then_remove(
      path, 's', true, [&](int dir, const fs::path& temp) { return save_symlink(path, dir, temp); },
      remove);
}

// Saves the tree at `path` into the directory `dir_fd` as `name`, keeping the permission bits
// of its directories so that applying the backup restores them. Protected directories are
// left out.
Result<void> Backup::save_tree(const fs::path& path, const std::string& key, const fs::path& name,
                               int dir_fd) const {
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
    if (!e.rel.empty() && added_earlier(join_key(key, e.rel.native()))) {
      // Applying the backup removes it: it is no part of what the directory held.
      if (e.type == EntryType::Directory) walk.skip_contents();
      continue;
    }
    auto dir = parent_fd(rel.parent_path());
    if (!dir) return std::unexpected(dir.error());
    fs::path leaf = rel.filename();
    if (e.type == EntryType::Directory) {
      auto st = platform::lstat_path(e.path);
      if (!st) return os_fail(st.error());
      if (is_protected(*st)) {
        walk.skip_contents();
        continue;
      }
      if (auto made = make_dir_or_existing(*dir, leaf, 0700); !made) return os_fail(made.error());
      dirs.push_back({rel, st->st_mode & 07777});
    } else if (e.type == EntryType::Regular) {
      if (auto r = copy_file_contents(e.path, *dir, leaf, O_CREAT | O_TRUNC, umask_); !r) return r;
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

// A copy leaves out FIFOs, sockets and devices and protected directories, gives a file with
// the setuid or setgid bit another owner, keeps other names of a file from reaching its saved
// version, and stops at a directory it cannot list. A mount on any entry inside the tree (a
// file or a directory, of another file system or a bind of the same one) cannot go along: the
// rename would carry it, live, into the backup. An immutable or append-only entry stops the
// removal that follows a copy, which a rename would get past. Any of these, or a doubt, leaves
// the save to the copy.
bool Backup::moves_whole(const fs::path& path, const std::string& key,
                         const struct stat& top) const {
  auto top_marks = platform::entry_marks(path);
  if (!top_marks || !top_marks->mount_id) return false;
  TreeWalk walk(path);
  while (auto item = walk.next()) {
    if (!*item) return false;
    const WalkEntry& e = **item;
    if (e.type == EntryType::Other) return false;
    // What the backup being extended added stays out of the save: a rename would carry it.
    if (!e.rel.empty() && added_earlier(join_key(key, e.rel.native()))) return false;
    auto marks = platform::entry_marks(e.path);
    if (!marks || marks->mount_id != top_marks->mount_id || marks->immutable || marks->append_only)
      return false;
    if (e.type == EntryType::Symlink) continue;
    const struct stat& st = marks->st;
    if (st.st_dev != top.st_dev) return false;
    if (S_ISDIR(st.st_mode)) {
      if (is_protected(st)) return false;
    } else if ((st.st_mode & (S_ISUID | S_ISGID)) || st.st_nlink > 1) {
      return false;
    }
  }
  return true;
}

Result<bool> Backup::remove_unprotected(const fs::path& path) const {
  auto st = platform::lstat_path(path);
  if (!st) return os_fail(st.error());
  if (!S_ISDIR(st->st_mode)) {
    if (auto r = platform::remove_file(path); !r) return os_fail(r.error());
    return false;
  }
  if (is_protected(*st)) return true;
  auto entries = platform::list_dir(path);
  if (!entries) return os_fail(entries.error());
  bool kept = false;
  for (const auto& e : *entries) {
    auto r = remove_unprotected(path / e.name);
    if (!r) return r;
    kept = kept || *r;
  }
  if (kept) return true;
  if (auto r = platform::remove_at(AT_FDCWD, path, true); !r) return os_fail(r.error());
  return false;
}

Result<void> Backup::backup_and_remove_dir(const fs::path& path) {
  auto st = platform::lstat_path(path);
  if (st && S_ISDIR(st->st_mode) && is_protected(*st)) return {};
  auto remove = [this, path, st]() -> Result<void> {
    if (!st || !S_ISDIR(st->st_mode)) return remove_tree(path);
    auto r = remove_unprotected(path);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  if (!root_) return remove();
  std::string key = key_of(path);
  bool movable = st && S_ISDIR(st->st_mode) && moves_whole(path, key, *st);
  return save_then_remove(
      path, 'd', movable,
      [&](int dir, const fs::path& temp) -> Result<void> {
        if (!st) return os_fail(st.error());
        if (!S_ISDIR(st->st_mode)) return os_fail(OsError(ENOTDIR));
        return save_tree(path, key, temp, dir);
      },
      remove);
}

Result<void> Backup::save_and_record_dir(const fs::path& path) {
  auto rel = relative_under(path, base_);
  if (!rel) throw std::logic_error("BUG: unexpected prefix path");
  auto comps = components(*rel);
  if (comps.empty()) throw std::logic_error("BUG: the destination cannot be recorded");
  std::string key = key_of(path);
  if (covered(comps) || added_earlier(key)) return {};
  if (auto r = check_recordable(*rel); !r) return r;
  if (root_) {
    // Saved before it is recorded: a run killed in between leaves the copy without a line,
    // which applying merges into the directory still there, unchanged.
    auto saved = save_then_remove(
        path, 'd', false,
        [&](int dir, const fs::path& temp) { return save_tree(path, key, temp, dir); },
        [] { return Result<void>{}; });
    if (!saved) return saved;
    // On disk before the line can be.
    if (auto settled = settle(); !settled) return settled;
  }
  return record_new_entry(path);
}

}  // namespace orv_tools
