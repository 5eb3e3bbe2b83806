// The backup of one `copy` run: every entry removed or replaced is first saved under the backup
// root (a tree that mirrors the destination), and every entry the overlay adds is recorded, so
// that the backup directory, given to `copy` as its source, undoes the run.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "open/orv-tools/src/backup_marks.hpp"
#include "open/orv-tools/src/removal_list.hpp"
#include "platform/core/error.hpp"
#include "platform/fs/fd.hpp"

namespace orv_tools {

// The progress lines of `copy`: INFO text records.
inline constexpr std::string_view kBackupTarget = "orv_tools::backup";
inline constexpr std::string_view kCopyTarget = "orv_tools::copy";
void log_step(std::string_view target, const std::string& message);

// The process umask, read without changing it.
mode_t current_umask();

// The extended attribute that marks a removal list as one this program writes, every line of it
// ended by "\n" (see read_removal_lines): root's runs use the trusted namespace, which no other
// user can set, other users' runs their own. A list of a file system without extended
// attributes carries no mark.
const char* own_list_mark();

// Power cuts. Whatever the backup needs to undo a change of the destination is on disk before
// that change is made, so that applying the backup left by a cut at any point gives the
// destination back:
//  - a save written as a copy is synced before it is renamed into the backup, and the backup's
//    directories are synced before its original is removed or replaced;
//  - a line of the backup's removal list is synced before the destination gets the entry it
//    names;
//  - a save by rename moves the entry in one step; the journal keeps it after the directories
//    made for it, which lie on the same file system.
// The syncs are batched: the changes of the destination wait in order (`then`) while the saves
// of their batch are written under temporary names and the lines appended; `settle` then
// syncs the backup's file system once for the saves' contents, renames them into their places,
// syncs it once more for their names, syncs the list, and runs the waiting changes.
class Backup {
 public:
  // At most this many changes wait for one sync, with saves into at most kBatchDirs
  // directories (each held open); a batch is settled when it is full.
  static constexpr std::size_t kBatch = 1024;
  static constexpr std::size_t kBatchDirs = 64;

  // A change of the destination; it may need what waits before it to be done.
  using Change = std::function<platform::Result<void>()>;

  Backup(std::filesystem::path base, std::optional<std::filesystem::path> root)
      : base_(std::move(base)), root_(std::move(root)), umask_(current_umask()) {}

  const std::filesystem::path& base() const { return base_; }
  const std::optional<std::filesystem::path>& root() const { return root_; }
  // The process umask when the run began (a run does not change it).
  mode_t umask() const { return umask_; }
  // Paths relative to `base` of the entries the overlay added, in the order recorded.
  const std::vector<std::filesystem::path>& new_entries() const { return new_entries_; }

  // The backup place of `path`: nullopt without a root or when `path` is not under `base`.
  std::optional<std::filesystem::path> strip_and_join(const std::filesystem::path& path) const;

  // Records `target` (missing from the destination) unless an entry recorded earlier already
  // covers it. With a backup root, a name that the removal list cannot hold is refused, and the
  // destination itself is not recorded (a removal list cannot name it): its entries are.
  // Call it before the entry is made: with a removal list to record into, its line is written
  // at once, so a run killed at any point leaves a backup that takes back what it added.
  platform::Result<void> record_new_entry(const std::filesystem::path& target);
  // For a directory that an earlier, interrupted run made and this run is to finish (it gives
  // it new permission bits): saves a copy of it as it is, which stays in place, then records it
  // as a new entry. Applying the backup then removes it with what this run put into it and puts
  // the saved copy back, bits and all. Nothing when an entry recorded earlier already covers it;
  // without a backup root it is only recorded.
  platform::Result<void> save_and_record_dir(const std::filesystem::path& path);

  // The backup's removal list, written one line per recorded entry, opened at the first one;
  // without a new entry it is neither created nor touched. A list already there is extended,
  // never written over (see `extend`): a last line without its "\n", a write an earlier run cut
  // short, is cut off first. A write that fails or is cut short is cut off again and the list
  // synced, so that no line of it names a mere prefix of an entry.
  void record_into(std::filesystem::path list) { list_path_ = std::move(list); }
  // Extends the backup that the backup directory already holds (a run cut short, run again),
  // `earlier` its removal list: an entry it names as added, or one below such an entry, is
  // neither saved nor recorded again, and a save already in the backup tree is never replaced,
  // since the oldest version of a path is what undoing needs. Both are looked up by the place
  // a path leads to (links of the destination followed), whichever name of it the earlier run
  // met: a line naming a single entry by its text, the others through their matchers.
  void extend(std::vector<RemovalRule> earlier);

  // The marks of the backup's life (see BackupMarks), with a root only.
  BackupMarks marks() const { return BackupMarks(*root_); }
  // Closes the removal list; its first failure (of writing or of closing) is the result.
  platform::Result<void> close_list();

  // Runs `change` at once when nothing waits for a sync, else after what waits (see `settle`).
  platform::Result<void> then(Change change);
  // Puts the waiting saves on disk in their places and the recorded lines in the list, then
  // runs the waiting changes in order. The first failure ends it: a save whose original is
  // then still there is deleted again.
  platform::Result<void> settle();
  // Batching never changes what the run finds: before the entry at `path` is looked at, what
  // waits is settled when a waiting change may touch it (one at the entry, above it or below
  // it, or at an entry met on the way to it). The changes that wait from here until the next
  // look are taken to touch it. `links`: whether a link of the destination may lie on the way
  // below the destination itself (each is then followed, at the place where it lies); without
  // one the place is the destination's and the path's components, found without a look at the
  // disk. True when it settled.
  //
  // An entry at or below a place that the run already saved, or recorded as one it adds, is
  // removed without a save: the first save (or the removal list) is what undoing needs.
  platform::Result<bool> inspect(const std::filesystem::path& path, bool links);
  // The same for the directory `dir` (every link on the way followed, its own too), whose
  // entries are then looked at with `inspect_in`: its place, as `inspect_in` takes it.
  platform::Result<std::string> enter(const std::filesystem::path& dir);
  platform::Result<bool> inspect_in(const std::string& dir, std::string_view name);
  // Notes that the run changes the file system that holds the directory `dir`.
  void note_changed(const std::filesystem::path& dir);
  // Ends the run: removes the directory of saves in progress when it is empty; after a
  // successful run (`synced`) writes out every file system noted, so that a reported success
  // survives a power cut.
  platform::Result<void> end_run(bool synced);

  // Each save is written under a temporary name and renamed when complete; a save that fails,
  // and the saved copy of what then could not be removed, are deleted again, so that the
  // backup never holds what applying it would wrongly put back.
  platform::Result<void> backup_and_remove_file(const std::filesystem::path& path);
  platform::Result<void> backup_and_remove_symlink(const std::filesystem::path& path);
  // `path` is a directory, or an entry of another kind that is not a link (whose removal then
  // fails with ENOTDIR). A protected directory inside it is neither saved nor removed, and a
  // protected `path` is left alone.
  platform::Result<void> backup_and_remove_dir(const std::filesystem::path& path);

  // Creates the backup root when it is missing (missing parents with the umask's bits) as a
  // directory that stands for the destination: no wider open than the destination is.
  platform::Result<void> make_root() const;

  // Marks the directory at `dir` (links followed; by device and inode) as one that no save
  // or removal may enter: the backup directory and the overlay root.
  void protect(const std::filesystem::path& dir);

  // The directory of saves in progress (see `saving_dir`), beside the root.
  std::filesystem::path saving_path() const { return marks().saving_path(); }
  // Refuses a run whose directory of saves in progress is taken by anything but the leftover of
  // a killed run of this program (known by a mark, as the list's), which alone a run removes.
  platform::Result<void> check_saving_place() const;

 private:
  struct Place {
    std::filesystem::path place;
    std::filesystem::path rel;  // relative to the backup root
  };
  Place place_of(const std::filesystem::path& path) const;

  // Where one save goes: the opened directory that will hold it (no link on the way below the
  // root followed), the final name, and the directories made for it. The save is written under
  // a temporary name in the run's directory of saves in progress, which lies beside the root,
  // never inside it: a save left there by a killed run must not be put back into the
  // destination when the backup is applied.
  struct OpenPlace {
    Place where;
    platform::UniqueFd dir;
    std::filesystem::path name;
    int temp_dir = -1;                           // the directory of saves in progress
    std::filesystem::path temp;                  // the name in `temp_dir`
    std::filesystem::path temp_path;             // the same as a path
    std::vector<std::filesystem::path> created;  // relative to the root, outermost first
  };
  // Logs the step line "(<tag>) <path> -> <dir>" and opens the place of `path`. Directories
  // made on the way stand for the destination's directories at their places.
  // `rel`: the place relative to the root, when not that of `path`'s text (the place that
  // `path` leads to).
  platform::Result<OpenPlace> open_place(const std::filesystem::path& path, char tag,
                                         const std::optional<std::filesystem::path>& rel);
  // The directory of saves in progress, made (owner-only) at the first save of the run after
  // what a killed run left there is removed.
  platform::Result<int> saving_dir();
  // Makes the directory `name` of `parent` (`rel` below the root) that stands for the
  // destination's directory at its place, marked so (see merge_saved_dir), and opens it.
  platform::Result<platform::UniqueFd> make_standing(int parent, const std::string& name,
                                                     const std::filesystem::path& rel);
  platform::Result<platform::UniqueFd> open_root() const;
  // Saves `path` by renaming it into its place when `movable` and the rules of a move allow;
  // otherwise with `save(dir_fd, temp_name)`, renames, then removes `path` with `remove`.
  // The removal waits for the settling of its batch.
  template <class Save>
  platform::Result<void> save_then_remove(const std::filesystem::path& path, char tag, bool movable,
                                          Save save, Change remove);
  // Whether renaming the directory `path` saves and removes exactly what a copy would.
  // `key`: the place of `path`.
  bool moves_whole(const std::filesystem::path& path, const std::string& key,
                   const struct stat& top) const;
  void discard(const OpenPlace& place, const std::filesystem::path& path) const;

  // Whether an entry recorded earlier is `comps` or holds it.
  bool covered(const std::vector<std::string>& comps) const;
  // The place (see `place_key`) of `path`: the place last looked at, which is `path`'s in a
  // run, else that of its text below the destination's place.
  std::string key_of(const std::filesystem::path& path);
  // Whether the removal list of the backup being extended names the place `key` or a place
  // holding it.
  bool added_earlier(const std::string& key) const;
  // The place `key` relative to the destination's place; nullopt when it lies elsewhere.
  std::optional<std::filesystem::path> rel_of_key(const std::string& key);
  // Opens the removal list at the first line, marked and cut back to its last whole line.
  platform::Result<void> open_list();
  // With a backup root, the refusal of a name the removal list cannot hold.
  platform::Result<void> check_recordable(const std::filesystem::path& rel) const;

  // The place of `path` as an absolute path in normal form, links on the way followed (the
  // last component only with `follow_last`); `touched` is set when a waiting change touches an
  // entry met on the way.
  std::string place_key(const std::filesystem::path& path, bool follow_last, bool& touched) const;
  // Whether a waiting change touches `key` or an entry above it.
  bool waits_at_or_above(const std::string& key) const;
  platform::Result<bool> inspect_key(std::string key, bool touched);
  // Whether the entry last looked at lies at or below a place already saved or added.
  bool done_at_or_above() const;
  // Notes that the entry last looked at is saved or added: nothing below it is saved again.
  void note_done();
  // Notes that the change just queued touches the entry last looked at.
  void note_waiting();

  bool is_protected(const struct stat& st) const;
  // Removes the tree at `path` except protected directories; true when something was kept.
  platform::Result<bool> remove_unprotected(const std::filesystem::path& path) const;
  // Leaves out what the backup being extended added (`key`: the place of `path`).
  platform::Result<void> save_tree(const std::filesystem::path& path, const std::string& key,
                                   const std::filesystem::path& name, int dir_fd) const;

  std::filesystem::path base_;
  std::optional<std::filesystem::path> root_;
  mode_t umask_;
  std::vector<std::filesystem::path> new_entries_;
  std::unordered_set<std::string> recorded_;  // new_entries_ in normal form, for the prefix test
  std::vector<std::pair<dev_t, ino_t>> protected_;
  std::optional<std::filesystem::path> list_path_;
  platform::UniqueFd list_;
  off_t list_size_ = 0;  // the list's whole lines
  // The places that lines of the earlier list name one by one.
  std::unordered_set<std::string> earlier_added_;
  // The earlier list's other rules, by the place of their directory part.
  std::unordered_map<std::string, std::vector<RemovalRule>> earlier_by_dir_;

  // A save of the current batch, written under its temporary name, and its original.
  struct Staged {
    OpenPlace place;  // its `dir` moved to `dir`
    std::filesystem::path original;
    char tag;
    Change remove;
    std::shared_ptr<platform::UniqueFd> dir;  // shared by the saves into one directory
  };
  struct Waiting {
    Change change;
    std::optional<std::size_t> staged;  // the save whose original it removes
  };
  std::vector<Staged> staged_;
  // The directories the saves of the batch go into, by path.
  std::unordered_map<std::filesystem::path, std::shared_ptr<platform::UniqueFd>> staged_dir_of_;
  std::vector<Waiting> waiting_;
  // The places of the entries that waiting changes touch, and the directories above them.
  std::unordered_set<std::string> waiting_at_;
  std::unordered_set<std::string> waiting_above_;
  std::unordered_set<std::string> done_;  // the places saved or recorded as added
  std::string inspected_;                 // the place last looked at
  std::optional<std::string> base_key_;   // the destination's place
  bool list_unsynced_ = false;            // lines written since the list was last synced
  bool list_new_ = false;                 // created since: its name is not yet synced either
  platform::UniqueFd saving_;
  std::filesystem::path saving_path_;
  std::size_t saves_ = 0;  // temporary names given
  // The directories this run made that stand for their places (known where no mark can be set).
  std::unordered_set<std::filesystem::path> standing_made_;
  // A file system the run changes, by a directory on it (held open where it can be opened).
  struct Changed {
    dev_t dev;
    platform::UniqueFd fd;
    std::filesystem::path path;
  };
  std::vector<Changed> changed_;
};

// Copies the link text of `from` byte for byte into a new link at `to`.
platform::Result<void> copy_symlink(const std::filesystem::path& from,
                                    const std::filesystem::path& to);

// Copies the content of the regular file `from` into a file created with `open_flags` as `name`
// in the directory `dir_fd` (AT_FDCWD for a path), and gives it the permission bits of `from`;
// the setuid and setgid bits only where the copy keeps the owner (and group) they refer to.
// `umask` is the process umask.
platform::Result<void> copy_file_contents(const std::filesystem::path& from, int dir_fd,
                                          const std::filesystem::path& name, int open_flags,
                                          mode_t umask);

// Removes `path`: a link alone, a directory with everything below it (links inside are never
// followed); anything else fails with ENOTDIR.
platform::Result<void> remove_tree(const std::filesystem::path& path);

}  // namespace orv_tools
