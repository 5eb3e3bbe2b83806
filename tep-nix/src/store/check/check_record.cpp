/*
 * Manages a marker file under a Nix directory's var/nix whose presence says the store must be
 * checked. Leaving it writes a one-line reason atomically and keeps any marker already there;
 * removing it deletes the file and syncs the directory. note_file_system_repair leaves the same
 * marker after a boot-time repair, and every failure becomes a CheckRecordError naming the
 * record's path.
 */
#include "tep-nix/src/store/check/check_record.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/in_root.hpp"
#include "tep-nix/src/fs_sync/durable.hpp"

namespace tep_nix {

namespace {

constexpr std::string_view kRecordName = "tep-check-store";

constexpr platform::VariantRow kCheckRecordRows[] = {
    {"Write", "failed to record that the store must be checked in '{}': {}", "path"},
    {"Look", "failed to look for the store's check record '{}': {}", "path"},
    {"Remove", "failed to remove the store's check record '{}': {}", "path"},
};
// Rows are indexed by Kind, so the count must match the enum.
static_assert(std::size(kCheckRecordRows) ==
              std::to_underlying(CheckRecordError::Kind::Remove) + 1);

std::unexpected<platform::ErrorPtr> fail(CheckRecordError::Kind kind,
                                         const std::filesystem::path& path,
                                         const platform::OsError& e) {
  return platform::fail(CheckRecordError(kind, path, e));
}

}  // namespace

CheckRecordError::CheckRecordError(Kind kind, const std::filesystem::path& path,
                                   platform::OsError source)
    : VariantError(kCheckRecordRows[std::to_underlying(kind)], {platform::display_path(path)},
                   platform::share(source)),
      kind_(kind) {}

std::filesystem::path check_record_path(const std::filesystem::path& nix_dir) {
  return nix_dir / "var" / "nix" / kRecordName;
}

// Two levels up from a store path, e.g. "/nix/store/abc-foo" gives "/nix/store" and then "/nix".
std::filesystem::path nix_dir_of(const std::string& store_path) {
  return std::filesystem::path(store_path).parent_path().parent_path();
}

namespace {

platform::Result<bool> record_present(const std::filesystem::path& record) {
  auto st = platform::maybe_lstat(record);
  if (!st) return fail(CheckRecordError::Kind::Look, record, st.error());
  // True when the path exists in any form; only a failure of the lookup itself is an error.
  return st->has_value();
}

platform::Result<void> leave_record(const std::filesystem::path& record, std::string_view why) {
  auto present = record_present(record);
  if (!present) return std::unexpected(present.error());
  // An existing record is kept untouched, so the first reason written stays.
  if (*present) return {};
  std::string line(why);
  line += '\n';
  // A temporary name of its own: the record is there whole or not at all.
  auto w = write_file_atomically(record, temp_path_for(record, "tmp"), line);
  if (w) return {};
  // When the write error carries no OsError, EIO is reported so the error is still a Write with an
  // errno.
  const auto* os = dynamic_cast<const platform::OsError*>(w.error().source());
  return fail(CheckRecordError::Kind::Write, record, os ? *os : platform::OsError(EIO));
}

}  // namespace

platform::Result<void> leave_check_record(const std::filesystem::path& nix_dir,
                                          std::string_view why) {
  return leave_record(check_record_path(nix_dir), why);
}

platform::Result<bool> check_record_present(const std::filesystem::path& nix_dir) {
  return record_present(check_record_path(nix_dir));
}

platform::Result<void> remove_check_record(const std::filesystem::path& nix_dir) {
  auto record = check_record_path(nix_dir);
  if (auto r = platform::remove_file(record); !r) {
    // An absent record counts as removed, so removal can be repeated.
    if (r.error().code() == ENOENT) return {};
    return fail(CheckRecordError::Kind::Remove, record, r.error());
  }
  // Syncing the parent directory makes the removal itself durable.
  if (auto r = platform::fsync_path(record.parent_path()); !r)
    return fail(CheckRecordError::Kind::Remove, record, r.error());
  return {};
}

platform::Result<void> note_file_system_repair(const std::filesystem::path& data_dir) {
  auto state_dir = platform::resolve_in_root(data_dir, "nix/var/nix");
  // Any failure to resolve is treated as there being no store on the partition, not as an error.
  if (!state_dir) return {};  // no store on the partition
  auto st = platform::stat_path(*state_dir);
  // A failed stat or a non-directory likewise leaves no record.
  if (!st || !S_ISDIR(st->st_mode)) return {};
  return leave_record(*state_dir / kRecordName, "e2fsck repaired the file system at boot");
}

}  // namespace tep_nix
