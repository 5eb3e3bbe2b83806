// The life of a backup directory: open (every run into it leaves it so, a run cut short too, and
// a later run extends it), applied (its saves are older than the destination), told by a mark
// beside the backup root. A run into a backup and the application of a backup both go through
// here, so that neither side can act on a backup whose life it misreads.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/core/error.hpp"

namespace orv_tools {

// The mark of a directory of saves in progress (an extended attribute, in the namespace of the
// removal list's mark).
const char* saving_mark();

class BackupMarks {
 public:
  enum class State { Unmarked, Open, Applied };

  // `root`: the backup root (BACKUP_DIR joined with ROOTFS_NAME), or the overlay root of a
  // source that may be a backup.
  explicit BackupMarks(std::filesystem::path root) : root_(std::move(root)) {}

  // Beside the root, named after it: a dot, the root's name and ".orv-backup" (open),
  // ".orv-applied" (applied) or ".orv-saving" (the directory of saves in progress). A mark is
  // an empty regular file; anything else of its name is none.
  std::filesystem::path open_path() const { return beside(".orv-backup"); }
  std::filesystem::path applied_path() const { return beside(".orv-applied"); }
  std::filesystem::path saving_path() const { return beside(".orv-saving"); }

  platform::Result<State> state() const;

  // A run into the backup. An applied backup holds saves older than the destination: extending
  // it would take back whatever changed since. The run starts a new backup in its place: the
  // old tree (by the name of the saves in progress, which the next run clears) and the old
  // removal list `list` go, durably, before the mark says open again. A cut on the way leaves
  // the backup marked applied, which applies nothing. Called before the earlier list is read.
  platform::Result<void> start_over_if_applied(const std::filesystem::path& list) const;
  // Marks the backup open (made with the root, on disk with it).
  platform::Result<void> mark_open() const;

  // Its application, once the destination is synced: an open backup becomes an applied one,
  // the rename synced in its directory. Nothing for a source that is no backup.
  platform::Result<void> mark_applied() const;

 private:
  std::filesystem::path beside(std::string_view suffix) const;
  std::filesystem::path root_;
};

}  // namespace orv_tools
