#include "open/orv-tools/src/copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "open/orv-tools/src/tree_walk.hpp"
#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"

namespace orv_tools {

namespace fs = std::filesystem;
using platform::ErrorPtr;
using platform::OsError;

namespace {

std::unexpected<CopyError> io_fail(ErrorPtr e) {
  return std::unexpected(CopyError::io(std::move(e)));
}
std::unexpected<CopyError> io_fail(const OsError& e) {
  return io_fail(platform::make_error<OsError>(e));
}
std::unexpected<CopyError> walk_fail(const fs::path& p, const OsError& e) {
  return std::unexpected(
      CopyError::walk_dir(platform::make_error<WalkError>(p, platform::make_error<OsError>(e))));
}
std::unexpected<CopyError> walk_fail(const WalkError& e) {
  return std::unexpected(CopyError::walk_dir(platform::make_error<WalkError>(e)));
}

bool leads_to_directory(const fs::path& p) {
  auto st = platform::stat_path(p);
  return st && S_ISDIR(st->st_mode);
}

std::expected<void, CopyError> remove_matching(const RemovalRule& rule, const fs::path& dest,
                                               Backup& backup) {
  fs::path base = rule.dir.empty() ? dest : dest / rule.dir;
  if (!leads_to_directory(base)) return {};
  TreeWalk walk(base, 1);
  while (auto item = walk.next()) {
    if (!*item) return walk_fail(item->error());
    const WalkEntry& e = **item;
    if (e.depth == 0 || !rule.matcher.matches(e.rel.native())) continue;
    platform::Result<void> r;
    switch (e.type) {
      case EntryType::Directory:
        r = backup.backup_and_remove_dir(e.path);
        break;
      case EntryType::Regular:
        r = backup.backup_and_remove_file(e.path);
        break;
      case EntryType::Symlink:
        r = backup.backup_and_remove_symlink(e.path);
        break;
      case EntryType::Other:
        break;
    }
    if (!r) return io_fail(r.error());
  }
  return {};
}

// What was at an overlay entry's target before the entry is applied.
enum class TargetState { Absent, KeptLink, Kept };

std::expected<TargetState, CopyError> clear_target(const fs::path& target, Backup& backup) {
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
    if (leads_to_directory(target)) return TargetState::KeptLink;
    r = backup.backup_and_remove_symlink(target);
  } else {
    return TargetState::Kept;
  }
  if (!r) return io_fail(r.error());
  return TargetState::Absent;
}

struct CreatedDir {
  fs::path path;
  mode_t mode;
};

std::expected<void, CopyError> apply_entry(const WalkEntry& e, const fs::path& target,
                                           Backup& backup, std::vector<CreatedDir>& created) {
  auto state = clear_target(target, backup);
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
        log_step(kCopyTarget, "(f) " + shown);
        r = copy_file_contents(e.path, AT_FDCWD, target, O_CREAT | O_EXCL);
      } else {
        log_step(kCopyTarget, "(s) " + shown);
        r = orv_tools::copy_symlink(e.path, target);
      }
      break;
    case EntryType::Directory: {
      if (*state != TargetState::Absent) break;
      log_step(kCopyTarget, "(d) " + shown);
      auto st = platform::stat_path(e.path);
      if (!st) return io_fail(st.error());
      if (auto made = platform::create_dir_all(target, 0777); !made) return io_fail(made.error());
      created.push_back({target, static_cast<mode_t>(st->st_mode & 07777)});
      break;
    }
    case EntryType::Other:
      break;
  }
  if (!r) return io_fail(r.error());
  return {};
}

platform::Result<void> write_backup_list(const fs::path& file,
                                         const std::vector<fs::path>& entries) {
  auto fd = platform::open_fd(file, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return platform::fail<OsError>(fd.error());
  return write_remove_list(std::move(*fd), entries);
}

// The overlay root must be a directory (links followed) before anything is removed.
std::expected<void, CopyError> check_overlay_root(const fs::path& root) {
  auto st = platform::stat_path(root);
  if (!st) return walk_fail(root, st.error());
  if (!S_ISDIR(st->st_mode)) return walk_fail(root, OsError(ENOTDIR));
  return {};
}

std::expected<std::optional<std::vector<RemovalRule>>, CopyError> load_if_present(
    const fs::path& file) {
  // A dangling or looping link does not name a list. Any other failure to look is reported:
  // ignoring the list then would report a run that skipped its removals as a success.
  auto st = platform::maybe_stat(file);
  if (st && !*st) return std::nullopt;
  if (!st && st.error().code() == ELOOP) return std::nullopt;
  auto rules = load_removal_list(file);
  if (!rules) return std::unexpected(rules.error());
  return std::move(*rules);
}

std::expected<void, CopyError> prepare_and_run(const CommandCopy& cmd, Backup& backup) {
  fs::path overlay_root = cmd.source / cmd.rootfs_name;
  auto rules = load_if_present(cmd.source / cmd.remove_list_name);
  if (!rules) return std::unexpected(rules.error());
  if (auto r = check_overlay_root(overlay_root); !r) return r;
  // Made up front, so that even a run that only adds entries leaves a backup that applies.
  if (cmd.backup_dir) {
    for (const fs::path& dir : {*cmd.backup_dir, *backup.root()})
      if (auto r = platform::create_dir_all(dir, 0777); !r) return io_fail(r.error());
  }
  return run_copy(overlay_root, cmd.dest, *rules, backup);
}

}  // namespace

std::expected<std::vector<RemovalRule>, CopyError> load_removal_list(const fs::path& file) {
  auto lines = read_removal_lines(file);
  if (!lines) return io_fail(lines.error());
  std::vector<RemovalRule> rules;
  for (std::size_t i = 0; i < lines->size(); ++i) {
    auto line = parse_removal_line((*lines)[i], i + 1);
    if (!line) return io_fail(line.error());
    if (!*line) continue;
    auto matcher = NameMatcher::compile((*line)->pattern);
    if (!matcher)
      return std::unexpected(CopyError::glob(platform::make_error<GlobError>(matcher.error())));
    rules.push_back(
        {i + 1, std::move((*line)->dir), std::move((*line)->pattern), std::move(*matcher)});
  }
  return rules;
}

std::expected<void, CopyError> apply_remove_list(const std::vector<RemovalRule>& rules,
                                                 const fs::path& dest, Backup& backup) {
  for (const RemovalRule& rule : rules)
    if (auto r = remove_matching(rule, dest, backup); !r) return r;
  return {};
}

std::expected<void, CopyError> apply_overlay(const fs::path& overlay_root, const fs::path& dest,
                                             Backup& backup) {
  std::vector<CreatedDir> created;
  std::expected<void, CopyError> result;
  TreeWalk walk(overlay_root);
  while (auto item = walk.next()) {
    if (!*item) {
      result = walk_fail(item->error());
      break;
    }
    const WalkEntry& e = **item;
    // For the root entry this is DEST followed by "/", which fails unless DEST is (or leads
    // to) a directory or is missing.
    result = apply_entry(e, dest / e.rel, backup, created);
    if (!result) break;
  }
  // Directories take their final permission bits only once their contents are written, and
  // children before parents, so that a read-only overlay directory can still be filled.
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    auto changed = platform::change_mode(it->path, it->mode);
    if (!changed && result) result = io_fail(changed.error());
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

platform::Result<void> run_copy(const CommandCopy& cmd) {
  std::optional<fs::path> backup_root;
  if (cmd.backup_dir) backup_root = *cmd.backup_dir / cmd.rootfs_name;
  Backup backup(cmd.dest, backup_root);
  auto result = prepare_and_run(cmd, backup);
  // Written even when the run failed, so that the backup still takes back what was added.
  platform::Result<void> written;
  if (cmd.backup_dir && !backup.new_entries().empty())
    written = write_backup_list(*cmd.backup_dir / cmd.remove_list_name, backup.new_entries());
  if (!result) return std::unexpected(platform::make_error<CopyError>(result.error()));
  return written;
}

}  // namespace orv_tools
