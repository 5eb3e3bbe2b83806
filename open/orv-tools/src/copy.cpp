#include "open/orv-tools/src/copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "open/orv-tools/src/tree_walk.hpp"
#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/mount.hpp"
#include "platform/log/logger.hpp"

namespace orv_tools {

namespace {

constexpr platform::VariantRow kCopyRows[] = {
    {"Io", "", "", platform::Shape::Transparent},
    {"WalkDir", "", "", platform::Shape::Transparent},
    {"Glob", "", "", platform::Shape::Transparent},
};
static_assert(std::size(kCopyRows) == std::to_underlying(CopyError::Kind::Glob) + 1);

}  // namespace

CopyError::CopyError(Kind kind, platform::ErrorPtr e)
    : VariantError(kCopyRows[std::to_underlying(kind)], {}, std::move(e)), kind_(kind) {}

namespace fs = std::filesystem;
using platform::ErrorPtr;
using platform::OsError;

namespace {

std::unexpected<CopyError> io_fail(ErrorPtr e) {
  return std::unexpected(CopyError(CopyError::Kind::Io, std::move(e)));
}
std::unexpected<CopyError> io_fail(const OsError& e) {
  return io_fail(platform::share(OsError(e)));
}
std::unexpected<CopyError> walk_fail(const fs::path& p, const OsError& e) {
  return std::unexpected(CopyError(CopyError::Kind::WalkDir,
                                   platform::share(WalkError(p, platform::share(OsError(e))))));
}
std::unexpected<CopyError> walk_fail(const WalkError& e) {
  return std::unexpected(CopyError(CopyError::Kind::WalkDir, platform::share(e)));
}

// What waits in the backup's batch is done before `result` (that of a later step) counts; its
// own failure comes first.
std::expected<void, CopyError> settled(Backup& backup, std::expected<void, CopyError> result) {
  if (auto r = backup.settle(); !r) return io_fail(r.error());
  return result;
}

// A file or directory by device and inode: another path to it (a bind mount, a link, a hard
// link) is the same entry.
struct Identity {
  dev_t dev;
  ino_t ino;
  bool operator==(const Identity&) const = default;
};

struct IdentityHash {
  std::size_t operator()(const Identity& id) const {
    return std::hash<ino_t>()(id.ino) ^ (std::hash<dev_t>()(id.dev) << 1);
  }
};

bool leads_to_directory(const fs::path& p) {
  auto st = platform::stat_path(p);
  return st && S_ISDIR(st->st_mode);
}

// Saves and removes the child `name` of the directory `base` (its place `place`), of the type
// the listing gave; `listed` is false when it was looked up by name instead, whether it is there
// not yet known.
std::expected<void, CopyError> remove_child(const fs::path& base, const std::string& place,
                                            const std::string& name, EntryType type, bool listed,
                                            Backup& backup) {
  fs::path path = base / name;
  auto waited = backup.inspect_in(place, name);
  if (!waited) return io_fail(waited.error());
  if (*waited || !listed) {
    // What waited has changed it: an earlier rule may have taken it already.
    auto st = platform::maybe_lstat(path);
    if (!st) return listed ? io_fail(st.error()) : walk_fail(path, st.error());
    if (!*st) return {};
    type = entry_type_of_mode((*st)->st_mode);
  }
  platform::Result<void> r;
  switch (type) {
    case EntryType::Directory:
      r = backup.backup_and_remove_dir(path);
      break;
    case EntryType::Regular:
      r = backup.backup_and_remove_file(path);
      break;
    case EntryType::Symlink:
      r = backup.backup_and_remove_symlink(path);
      break;
    case EntryType::Other:
      break;
  }
  if (!r) return io_fail(r.error());
  return {};
}

std::expected<void, CopyError> remove_matching(const RemovalRule& rule, const fs::path& dest,
                                               Backup& backup) {
  fs::path base = rule.dir.empty() ? dest : dest / rule.dir;
  auto place = backup.enter(base);
  if (!place) return io_fail(place.error());
  if (!leads_to_directory(base)) return {};
  backup.note_changed(base);
  // A line without a wildcard (every line of a backup's list) names one entry: it is looked up
  // by its name, so that a list of many names in one directory takes time linear in its lines.
  // No listing ever shows "." or "..", nor a name holding a NUL byte.
  if (const auto& name = rule.matcher.literal()) {
    if (name->empty() || *name == "." || *name == ".." || name->find('\0') != std::string::npos)
      return {};
    if (auto r = remove_child(base, *place, *name, EntryType::Other, false, backup); !r)
      return settled(backup, std::move(r));
    return {};
  }
  TreeWalk walk(base, 1);
  while (auto item = walk.next()) {
    if (!*item) return settled(backup, walk_fail(item->error()));
    const WalkEntry& e = **item;
    if (e.depth == 0 || !rule.matcher.matches(e.rel.native())) continue;
    if (auto r = remove_child(base, *place, e.rel.native(), e.type, true, backup); !r)
      return settled(backup, std::move(r));
  }
  return {};
}

// What was at an overlay entry's target before the entry is applied.
enum class TargetState { Absent, KeptLink, Kept };

// `fresh`: the target lies in a directory this run created, so nothing is there to inspect.
// `links`: a link kept in the destination lies on the way to it.
std::expected<TargetState, CopyError> clear_target(const fs::path& target, Backup& backup,
                                                   bool fresh, bool links) {
  if (auto waited = backup.inspect(target, links); !waited) return io_fail(waited.error());
  if (fresh) {
    if (auto r = backup.record_new_entry(target); !r) return io_fail(r.error());
    return TargetState::Absent;
  }
  auto st = platform::lstat_path(target);
  if (!st) {
    if (st.error().code() != ENOENT) return io_fail(st.error());
    if (auto r = backup.record_new_entry(target); !r) return io_fail(r.error());
    return TargetState::Absent;
  }
  platform::Result<void> r;
  if (S_ISREG(st->st_mode)) {
    r = backup.backup_and_remove_file(target);
  } else if (S_ISLNK(st->st_mode)) {
    // Where it leads is looked at too.
    if (auto place = backup.enter(target); !place) return io_fail(place.error());
    if (leads_to_directory(target)) return TargetState::KeptLink;
    r = backup.backup_and_remove_symlink(target);
  } else {
    return TargetState::Kept;
  }
  if (!r) return io_fail(r.error());
  return TargetState::Absent;
}

// A directory the copy creates is made with the bits of an unfilled one, owner-only plus the
// sticky bit, and gets the overlay directory's bits once its contents are written: a run that
// ends early leaves no directory open wider than the overlay's.
constexpr mode_t kUnfilledDir = S_ISVTX | 0700;

// The mark by which the next run knows such a directory as one to finish. The bits alone are
// no mark: a user's own directory may carry exactly them. A directory made inside a marked one
// needs no mark of its own: whatever has those bits there was made by the run that made the
// marked one, so one mark serves a whole new tree. Runs as root use the trusted namespace,
// which no other user can set and which the device's file systems keep (tmpfs keeps user
// attributes only from Linux 6.6); other users' runs use their own namespace. A directory that
// needs a mark of its own never stands at its place without it: it is made and marked under
// the making name and only then renamed into place (see make_marked_dir). The mark is taken
// off once the directory has its final bits. Where the mark cannot be set (a file system
// without extended attributes), the directory takes the overlay directory's bits before it is
// renamed into place, its owner keeping what filling it needs: a run that ends early then
// leaves what an undisturbed run would, with nothing for the next run to finish.
const char* unfilled_mark() {
  return ::geteuid() == 0 ? "trusted.orv-tools.unfilled" : "user.orv-tools.unfilled";
}

// The name under which a directory that needs a mark of its own is made, in the directory that
// is to hold it. One name serves every directory made there: it is free again once the
// directory is renamed into place, before the next one is made. A run cut before that rename
// leaves an empty directory of this name, which the next run that makes a directory there (the
// same command run again makes the same one) removes first, as any entry it removes: saved in
// its backup. With a backup the name is recorded as an entry the run adds, so that applying
// the backup removes what a cut leaves there. Applying a backup that holds such a leftover
// puts it back: a directory of this name itself, and one made beside it in that run, is made
// in place, marked right after.
constexpr const char* kMakingName = ".orv-tools.unfilled";

// Whether the directory at `target` (`st`, as lstat shows it) is one an earlier run of the copy
// made and did not finish: it has the bits of an unfilled directory, belongs to the user this
// run runs as (who made it), the overlay gives it other bits, and it carries the mark or lies
// `in_marked`, inside a directory that does. Anything else there is the user's and keeps its
// bits.
bool left_unfilled(const fs::path& target, const struct stat& st, mode_t final_mode,
                   bool in_marked) {
  return S_ISDIR(st.st_mode) && (st.st_mode & 07777) == kUnfilledDir &&
         final_mode != kUnfilledDir && st.st_uid == ::geteuid() &&
         (in_marked || platform::has_xattr(target, unfilled_mark()).value_or(false));
}

// A directory this run made, or finishes for an earlier run: it takes its final bits once the
// walk is over.
struct CreatedDir {
  fs::path path;
  mode_t mode;
  bool marked;   // carries the mark of an unfilled directory itself
  bool vouched;  // carries it or lies in a directory that does: what is made in it needs none
};

// The directories of the run's `CreatedDir`s, each once, known by device and inode: the overlay
// may reach one by several names (through a link of the destination that leads to a directory,
// or a bind mount), and the walk meets it again under each of them.
class CreatedDirs {
 public:
  void add(CreatedDir dir, const struct stat& st) {
    index_.emplace(Identity{st.st_dev, st.st_ino}, list_.size());
    list_.push_back(std::move(dir));
  }
  const CreatedDir* find(const struct stat& st) const {
    auto it = index_.find(Identity{st.st_dev, st.st_ino});
    return it == index_.end() ? nullptr : &list_[it->second];
  }
  // In the order added: a directory before those made in it.
  const std::vector<CreatedDir>& list() const { return list_; }

 private:
  std::vector<CreatedDir> list_;
  std::unordered_map<Identity, std::size_t, IdentityHash> index_;
};

// What applying an overlay directory found or did at its target.
struct DirOutcome {
  bool kept_link = false;  // a link to a directory, which stays
  bool made = false;       // made by this run, so nothing else is in it
  bool vouched = false;    // an unfilled directory of the copy's that a mark vouches for
};

// Clears `making`, the making name in the directory that is to hold a new one, and records it.
// `in_dest`: it lies inside DEST; beside DEST itself it can be neither saved nor recorded, and
// a leftover there goes without a save. False when the name is taken by a directory of the
// overlay's that this run made (a backup's copy of such a leftover, put back): it stays.
std::expected<bool, CopyError> clear_making_name(const fs::path& making, Backup& backup,
                                                 const CreatedDirs& dirs, bool links,
                                                 bool in_dest) {
  if (in_dest) {
    if (auto waited = backup.inspect(making, links); !waited) return io_fail(waited.error());
  }
  auto st = platform::maybe_lstat(making);
  if (!st) return io_fail(st.error());
  if (*st && dirs.find(**st)) return false;
  if (*st) {
    // A cut run's leftover is empty: nothing is made in it before its rename. Anything else of
    // that name is not this program's.
    bool leftover = S_ISDIR((*st)->st_mode);
    if (leftover) {
      auto entries = platform::list_dir(making);
      if (!entries) return io_fail(entries.error());
      leftover = entries->empty();
    }
    if (!leftover)
      return io_fail(platform::share(platform::MessageError(platform::fmt(
          "{} is in the way of the directories the copy makes, and it is no leftover of this "
          "program's",
          {platform::display_path(making)}))));
    if (in_dest) {
      if (auto r = backup.backup_and_remove_dir(making); !r) return io_fail(r.error());
    } else if (auto r = platform::remove_at(AT_FDCWD, making, true); !r) {
      return io_fail(r.error());
    }
  }
  if (in_dest) {
    if (auto r = backup.record_new_entry(making); !r) return io_fail(r.error());
  }
  return true;
}

// Makes the directory `dir` with the bits of an unfilled directory and marks it, or where no
// mark can be set gives it `final_mode` and its owner's bits. Made `through` the making name
// (cleared), it is renamed into place once that is done, never over an entry there; else it is
// made in place. True when it carries the mark.
std::expected<bool, CopyError> make_marked_dir(const fs::path& dir, mode_t final_mode,
                                               bool through) {
  fs::path making = through ? dir.parent_path() / kMakingName : dir;
  if (auto made = platform::make_dir(making, kUnfilledDir); !made) return io_fail(made.error());
  bool marked = platform::set_empty_xattr(making, unfilled_mark()).has_value();
  platform::Result<void> placed;
  if (!marked) {
    if (auto r = platform::change_mode(making, final_mode | S_IRWXU); !r)
      placed = platform::fail(r.error());
  }
  if (placed && through) {
    if (auto r = platform::rename_into(making, AT_FDCWD, dir, false); !r)
      placed = platform::fail(r.error());
  }
  if (!placed) {
    (void)platform::remove_at(AT_FDCWD, making, true);
    return io_fail(placed.error());
  }
  return marked;
}

std::expected<void, CopyError> apply_dir(const WalkEntry& e, const fs::path& target,
                                         TargetState state, Backup& backup, CreatedDirs& dirs,
                                         bool in_marked, bool links, DirOutcome& out) {
  if (state != TargetState::Absent) backup.note_changed(target);
  out.kept_link = state == TargetState::KeptLink;
  if (out.kept_link) return {};
  auto st = platform::stat_path(e.path);
  if (!st) return io_fail(st.error());
  auto final_mode = static_cast<mode_t>(st->st_mode & 07777);
  if (state == TargetState::Kept) {
    auto there = platform::lstat_path(target);
    if (!there) return io_fail(there.error());
    // Made or finished under another name already: once is all it takes.
    if (const CreatedDir* again = dirs.find(*there)) {
      out.vouched = again->vouched;
      return {};
    }
    if (!left_unfilled(target, *there, final_mode, in_marked)) return {};
    // Finished here, as an undisturbed run would have. Its new bits are a change this run's
    // backup must undo: the backup takes it as an entry this run adds, with a copy of what the
    // earlier run left. DEST itself cannot be recorded; its entries are.
    if (e.depth > 0) {
      if (auto saved = backup.save_and_record_dir(target); !saved) return io_fail(saved.error());
    }
    dirs.add({target, final_mode, !in_marked, true}, *there);
    out.vouched = true;
    return {};
  }
  fs::path dir = target.has_filename() ? target : target.parent_path();
  // Missing parents of DEST are no overlay directory's: they get the umask's bits.
  if (e.depth == 0 && dir.has_relative_path()) {
    if (auto made = platform::create_dir_all(dir.parent_path(), 0777); !made)
      return io_fail(made.error());
  }
  // A directory of the making name itself (a backup's copy of a leftover) is made in place.
  bool through = !in_marked && dir.filename() != kMakingName;
  if (through) {
    auto free =
        clear_making_name(dir.parent_path() / kMakingName, backup, dirs, links, e.depth > 0);
    if (!free) return std::unexpected(free.error());
    through = *free;
  }
  // Its contents follow at once: what it replaces goes, and its lines are on disk, first.
  if (auto settled = backup.settle(); !settled) return io_fail(settled.error());
  log_step(kCopyTarget, "(d) " + platform::display_path(target));
  bool marked = false;
  if (in_marked) {
    if (auto made = platform::make_dir(dir, kUnfilledDir); !made) return io_fail(made.error());
  } else {
    auto made = make_marked_dir(dir, final_mode, through);
    if (!made) return std::unexpected(made.error());
    marked = *made;
  }
  auto made_st = platform::lstat_path(dir);
  if (!made_st) return io_fail(made_st.error());
  if (e.depth == 0) backup.note_changed(dir);
  dirs.add({target, final_mode, marked, marked || in_marked}, *made_st);
  out.made = true;
  out.vouched = marked || in_marked;
  return {};
}

std::expected<void, CopyError> apply_entry(const WalkEntry& e, const fs::path& target,
                                           Backup& backup, CreatedDirs& dirs, bool fresh,
                                           bool in_marked, bool links, DirOutcome& out) {
  auto state = clear_target(target, backup, fresh, links);
  if (!state) return std::unexpected(state.error());
  // The overlay root was checked to be a directory; a link to one is walked as that directory.
  EntryType type = e.depth == 0 ? EntryType::Directory : e.type;
  std::string shown = platform::display_path(target);
  platform::Result<void> r;
  switch (type) {
    case EntryType::Regular:
    case EntryType::Symlink:
      if (*state == TargetState::KeptLink) r = backup.backup_and_remove_symlink(target);
      if (*state == TargetState::Kept) r = backup.backup_and_remove_dir(target);
      if (!r) return io_fail(r.error());
      if (type == EntryType::Regular) {
        r = backup.then([from = e.path, target, shown, umask = backup.umask()] {
          log_step(kCopyTarget, "(f) " + shown);
          return copy_file_contents(from, AT_FDCWD, target, O_CREAT | O_EXCL, umask);
        });
      } else {
        // Applying the backup must remove the link before it puts the saved directory back:
        // a link kept in place would take the saved contents into the directory it leads to.
        if (*state == TargetState::Kept && backup.root()) r = backup.record_new_entry(target);
        if (r)
          r = backup.then([from = e.path, target, shown] {
            log_step(kCopyTarget, "(s) " + shown);
            return orv_tools::copy_symlink(from, target);
          });
      }
      break;
    case EntryType::Directory:
      return apply_dir(e, target, *state, backup, dirs, in_marked, links, out);
    case EntryType::Other:
      break;
  }
  if (!r) return io_fail(r.error());
  return {};
}

// The overlay root must be a directory (links followed) before anything is removed.
// Its failure names the overlay root as such, and shows the system's error once.
std::expected<void, CopyError> check_overlay_root(const fs::path& root) {
  auto refused = [&](const OsError& e, const char* what) {
    auto why = platform::share(platform::MessageError(
        platform::fmt("the overlay root of the source {}: nothing was changed", {what})));
    return std::unexpected(
        CopyError(CopyError::Kind::WalkDir, platform::share(WalkError(root, e, std::move(why)))));
  };
  auto st = platform::stat_path(root);
  if (!st && st.error().code() == ENOENT)
    return refused(st.error(), "is missing (an update not unpacked, or a wrong --rootfs-name)");
  if (!st) return refused(st.error(), "cannot be looked at");
  if (!S_ISDIR(st->st_mode)) return refused(OsError(ENOTDIR), "is not a directory");
  return {};
}

// A list marked as this program's own (a backup's) has every line ended by "\n": a last line
// without it was cut short and is left out.
std::expected<std::optional<std::vector<RemovalRule>>, CopyError> load_if_present(
    const fs::path& file, bool whole_lines_only) {
  // A dangling or looping link does not name a list. Any other failure to look is reported:
  // ignoring the list then would report a run that skipped its removals as a success.
  auto st = platform::maybe_stat(file);
  if (st && !*st) return std::nullopt;
  if (!st && st.error().code() == ELOOP) return std::nullopt;
  auto rules = load_removal_list(
      file, whole_lines_only || platform::has_xattr(file, own_list_mark()).value_or(false));
  if (!rules) return std::unexpected(rules.error());
  return std::move(*rules);
}

// The path with links and ".." resolved as far as it exists.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? fs::absolute(p).lexically_normal() : out;
}

std::optional<Identity> identity_of(const fs::path& p) {
  auto st = platform::stat_path(p);
  if (!st) return std::nullopt;
  return Identity{st->st_dev, st->st_ino};
}

// The existing directories at and above `p` (links resolved) up to "/". A directory reached
// through a bind mount shows the inode it is bound from, so that every path to one directory
// meets the same entry.
std::vector<Identity> identities_up(const fs::path& p) {
  std::vector<Identity> out;
  for (fs::path cur = resolved(p);; cur = cur.parent_path()) {
    if (auto id = identity_of(cur)) out.push_back(*id);
    if (!cur.has_relative_path()) break;
  }
  return out;
}

// Where the nearest existing directory at or above `p` lies in its file system: the device and
// the components of its path from the file system's root. A directory reached through a bind
// mount lies where it was bound from, whatever path leads to it.
struct FileSystemPlace {
  dev_t dev;
  std::vector<std::string> components;
};

std::optional<FileSystemPlace> place_in_file_system(const fs::path& p) {
  for (fs::path cur = resolved(p);; cur = cur.parent_path()) {
    auto st = platform::stat_path(cur);
    if (st) {
      auto table = platform::read_mount_table();
      if (!table) return std::nullopt;
      auto mount = platform::mount_of(*table, cur);
      if (!mount) return std::nullopt;
      auto here = platform::path_components(cur.native());
      auto at = platform::path_components(mount->mount_point.native());
      if (at.size() > here.size() || !std::equal(at.begin(), at.end(), here.begin()))
        return std::nullopt;
      auto out = platform::path_components(mount->root.native());
      out.insert(out.end(), here.begin() + static_cast<std::ptrdiff_t>(at.size()), here.end());
      return FileSystemPlace{st->st_dev, std::move(out)};
    }
    if (!cur.has_relative_path()) return std::nullopt;
  }
}

// Whether `inner` is `outer` or lies inside it: by the device and inode of the directories on
// the way to `inner`, and by where both lie in their file system, so that neither a link nor a
// bind mount on the way hides it.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto out = identity_of(outer);
  if (!out) return false;
  auto up = identities_up(inner);
  if (std::ranges::find(up, *out) != up.end()) return true;
  auto in_place = place_in_file_system(inner);
  auto out_place = place_in_file_system(outer);
  if (!in_place || !out_place || in_place->dev != out_place->dev) return false;
  const auto& i = in_place->components;
  const auto& o = out_place->components;
  return o.size() <= i.size() && std::equal(o.begin(), o.end(), i.begin());
}

// Whether writing the file `written` would write the file `read`: the same inode, or the same
// name in the same directory (when one of them is still missing).
bool same_file(const fs::path& written, const fs::path& read) {
  fs::path w = resolved(written);
  fs::path r = resolved(read);
  auto wi = identity_of(w);
  auto ri = identity_of(r);
  if (wi && ri) return *wi == *ri;
  auto wd = identity_of(w.parent_path());
  return wd && wd == identity_of(r.parent_path()) && w.filename() == r.filename();
}

std::expected<void, CopyError> refuse(const std::string& why) {
  return io_fail(platform::share(platform::MessageError(why)));
}

// A destination inside the overlay would be walked while it is written: the overlay would be
// copied into itself.
std::expected<void, CopyError> check_dest_apart(const CommandCopy& cmd,
                                                const fs::path& overlay_root) {
  if (lies_within(cmd.dest, overlay_root))
    return refuse(
        platform::fmt("refusing to copy into {}: it is or lies inside the overlay root {}",
                      {platform::display_path(cmd.dest), platform::display_path(overlay_root)}));
  return {};
}

// A backup written into the overlay, or over the source's removal list, would change the
// run's own inputs while it reads them. Compared by device and inode, not by path text: a
// bind mount is another path to the same directory.
std::expected<void, CopyError> check_backup_apart(const CommandCopy& cmd, const Backup& backup,
                                                  const fs::path& overlay_root) {
  for (const fs::path& dir : {*cmd.backup_dir, *backup.root()}) {
    if (lies_within(dir, overlay_root) || lies_within(overlay_root, dir))
      return refuse(
          platform::fmt("refusing to back up into {}: it overlaps the overlay root {}",
                        {platform::display_path(dir), platform::display_path(overlay_root)}));
  }
  fs::path list = cmd.source / cmd.remove_list_name;
  fs::path backup_list = *cmd.backup_dir / cmd.remove_list_name;
  if (same_file(backup_list, list))
    return refuse(platform::fmt(
        "refusing to back up into {}: its removal list {} is the "
        "source's removal list",
        {platform::display_path(*cmd.backup_dir), platform::display_path(backup_list)}));
  return {};
}

// Whether the path `inner` (resolved) is `outer` (resolved) or lies inside it.
bool is_or_lies_inside(const fs::path& inner, const fs::path& outer) {
  auto o = platform::path_components(resolved(outer).native());
  auto i = platform::path_components(resolved(inner).native());
  return o.size() <= i.size() && std::equal(o.begin(), o.end(), i.begin());
}

// The run's directory of saves in progress is removed when the run ends, and its leftover by
// the next run: the backup's removal list must not be it or lie inside it. Nor may it take the
// place of a mark of the backup's life, which a run renames and an application reads.
std::expected<void, CopyError> check_saving_apart(const CommandCopy& cmd, const Backup& backup) {
  fs::path list = *cmd.backup_dir / cmd.remove_list_name;
  if (is_or_lies_inside(list, backup.saving_path()))
    return refuse(platform::fmt(
        "refusing to back up into {}: its removal list {} is or lies inside {}, which holds the "
        "run's saves in progress",
        {platform::display_path(*cmd.backup_dir), platform::display_path(list),
         platform::display_path(backup.saving_path())}));
  BackupMarks marks = backup.marks();
  for (const fs::path& mark : {marks.open_path(), marks.applied_path()})
    if (is_or_lies_inside(list, mark))
      return refuse(platform::fmt(
          "refusing to back up into {}: its removal list {} is {}, which marks the state of the "
          "backup",
          {platform::display_path(*cmd.backup_dir), platform::display_path(list),
           platform::display_path(mark)}));
  if (auto r = backup.check_saving_place(); !r) return io_fail(r.error());
  return {};
}

std::expected<void, CopyError> prepare_and_run(const CommandCopy& cmd, Backup& backup) {
  fs::path overlay_root = cmd.source / cmd.rootfs_name;
  auto rules = load_if_present(cmd.source / cmd.remove_list_name, false);
  if (!rules) return std::unexpected(rules.error());
  // Also for a source with no removal list: a missing overlay root is an update that was not
  // unpacked or a mistyped name, never one that was applied. (The backup's tree is on disk
  // before DEST changes: a backup without it was cut before anything changed.)
  if (auto r = check_overlay_root(overlay_root); !r) return r;
  if (auto r = check_dest_apart(cmd, overlay_root); !r) return r;
  if (cmd.backup_dir) {
    if (auto r = check_backup_apart(cmd, backup, overlay_root); !r) return r;
    if (auto r = check_saving_apart(cmd, backup); !r) return r;
    // A backup already there (a run cut short, run again) is extended, unless it was applied.
    if (auto r = backup.marks().start_over_if_applied(*cmd.backup_dir / cmd.remove_list_name); !r)
      return io_fail(r.error());
    auto earlier = load_if_present(*cmd.backup_dir / cmd.remove_list_name, true);
    if (!earlier) return std::unexpected(earlier.error());
    if (*earlier) backup.extend(std::move(**earlier));
    // Made up front, so that even a run that only adds entries leaves a backup that applies.
    if (auto r = platform::create_dir_all(*cmd.backup_dir, 0777); !r) return io_fail(r.error());
    if (auto r = backup.make_root(); !r) return io_fail(r.error());
    if (auto r = backup.marks().mark_open(); !r) return io_fail(r.error());
    // On disk before anything changes: a backup without its tree cannot be applied once it has
    // lines (one with neither holds nothing to apply).
    if (auto r = platform::sync_path(*cmd.backup_dir); !r) return io_fail(r.error());
    backup.note_changed(*cmd.backup_dir);
    backup.protect(*cmd.backup_dir);
  }
  backup.protect(overlay_root);
  return run_copy(overlay_root, cmd.dest, *rules, backup);
}

}  // namespace

std::expected<std::vector<RemovalRule>, CopyError> load_removal_list(const fs::path& file,
                                                                     bool whole_lines_only) {
  auto lines = read_removal_lines(file, whole_lines_only);
  if (!lines) return io_fail(lines.error());
  std::vector<RemovalRule> rules;
  for (std::size_t i = 0; i < lines->size(); ++i) {
    auto line = parse_removal_line((*lines)[i], i + 1);
    if (!line) return io_fail(line.error());
    if (!*line) continue;
    auto matcher = NameMatcher::compile((*line)->pattern);
    if (!matcher)
      return std::unexpected(CopyError(CopyError::Kind::Glob, platform::share(matcher.error())));
    rules.push_back(
        {i + 1, std::move((*line)->dir), std::move((*line)->pattern), std::move(*matcher)});
  }
  return rules;
}

std::expected<void, CopyError> apply_remove_list(const std::vector<RemovalRule>& rules,
                                                 const fs::path& dest, Backup& backup) {
  for (const RemovalRule& rule : rules)
    if (auto r = remove_matching(rule, dest, backup); !r) return r;
  return settled(backup, {});
}

std::expected<void, CopyError> apply_overlay(const fs::path& overlay_root, const fs::path& dest,
                                             Backup& backup) {
  CreatedDirs created;
  std::expected<void, CopyError> result;
  // The depth of the outermost directory this run created, while the walk is inside it: the
  // walk lists a directory's contents right after it.
  std::optional<std::size_t> fresh_below;
  // By depth, whether the directory the walk is in at that depth is an unfilled one of the copy
  // that carries the mark or lies in one that does, each directory on the way from the marked
  // one unfilled too: a kept link or a user's directory there ends what the mark vouches for.
  std::vector<bool> marked_at;
  // By depth, whether a link kept in the destination lies on the way to the directory the walk
  // is in at that depth (DEST itself aside: a link there leads to all of it).
  std::vector<bool> linked_at;
  TreeWalk walk(overlay_root);
  while (auto item = walk.next()) {
    if (!*item) {
      result = walk_fail(item->error());
      break;
    }
    const WalkEntry& e = **item;
    bool fresh = fresh_below && e.depth > *fresh_below;
    if (!fresh) fresh_below.reset();
    bool in_marked = e.depth > 0 && e.depth <= marked_at.size() && marked_at[e.depth - 1];
    bool links = e.depth > 0 && e.depth <= linked_at.size() && linked_at[e.depth - 1];
    DirOutcome out;
    // For the root entry this is DEST followed by "/", which fails unless DEST is (or leads
    // to) a directory or is missing.
    result = apply_entry(e, dest / e.rel, backup, created, fresh, in_marked, links, out);
    if (!result) break;
    if (!fresh && out.made) fresh_below = e.depth;
    if (e.depth == 0 || e.type == EntryType::Directory) {
      marked_at.resize(e.depth + 1);
      marked_at[e.depth] = out.vouched;
      linked_at.resize(e.depth + 1);
      linked_at[e.depth] = links || (e.depth > 0 && out.kept_link);
    }
  }
  result = settled(backup, std::move(result));
  // Directories take their final permission bits only once their contents are written, and
  // children before parents, so that a read-only overlay directory can still be filled.
  for (auto it = created.list().rbegin(); it != created.list().rend(); ++it) {
    auto changed = platform::change_mode(it->path, it->mode);
    if (!changed && result) result = io_fail(changed.error());
    // Off only once the bits are final: a run killed in between leaves a finished directory
    // whose bits are no unfilled one's.
    if (changed && it->marked) {
      auto unmarked = platform::remove_xattr(it->path, unfilled_mark());
      if (!unmarked && result) result = io_fail(unmarked.error());
    }
  }
  return result;
}

std::expected<void, CopyError> run_copy(const fs::path& overlay_root, const fs::path& dest,
                                        const std::optional<std::vector<RemovalRule>>& removal,
                                        Backup& backup) {
  if (removal) {
    if (auto r = apply_remove_list(*removal, dest, backup); !r) return r;
  }
  return apply_overlay(overlay_root, dest, backup);
}

// Across a power cut, at any point of the run, applying the backup gives DEST back: whatever
// undoes a change of DEST (a save, a line of the backup's removal list, the backup's tree) is
// on disk before that change is made, the changes waiting in batches for one sync of the
// backup (see Backup). A reported success means DEST and the backup are on disk.
platform::Result<void> run_copy(const CommandCopy& cmd) {
  // A backup that was applied holds saves older than DEST: applying it again would take back
  // whatever changed since (a rollback run twice, or after an update retried into it failed
  // before it began a new backup). A boot script that rolls back again must still go on.
  BackupMarks source(cmd.source / cmd.rootfs_name);
  auto state = source.state();
  if (!state) return std::unexpected(state.error());
  if (*state == BackupMarks::State::Applied) {
    platform::log::text_logger().warn(
        kCopyTarget, platform::fmt("{} holds a backup that was applied already ({}): nothing "
                                   "is changed",
                                   {platform::display_path(cmd.source),
                                    platform::display_path(source.applied_path())}));
    return {};
  }
  std::optional<fs::path> backup_root;
  if (cmd.backup_dir) backup_root = *cmd.backup_dir / cmd.rootfs_name;
  Backup backup(cmd.dest, backup_root);
  if (cmd.backup_dir) backup.record_into(*cmd.backup_dir / cmd.remove_list_name);
  auto result = prepare_and_run(cmd, backup);
  platform::Result<void> written = backup.close_list();
  platform::Result<void> ended = backup.end_run(result && written);
  if (!result) return platform::fail(CopyError(result.error()));
  if (!written) return written;
  if (!ended) return ended;
  return source.mark_applied();
}

}  // namespace orv_tools
