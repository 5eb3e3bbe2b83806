#include "tep-nix/src/store/promoted_store.hpp"

#include <sys/stat.h>

#include "platform/fs/dir.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/in_root.hpp"

namespace tep_nix {

namespace {

// `path` inside the data directory's tree, links resolved as they will be once its "nix" is
// the Nix mount point: Nix's own absolute links ("/nix/var/nix/profiles") then stay inside the
// data directory instead of reaching the running system's /nix.
bool has_type(const std::filesystem::path& data_dir, std::string_view path, mode_t type) {
  auto resolved = platform::resolve_in_root(data_dir, path);
  if (!resolved) return false;
  auto st = platform::lstat_path(*resolved);
  return st && (st->st_mode & S_IFMT) == type;
}

bool has_entries(const std::filesystem::path& data_dir, std::string_view path) {
  auto resolved = platform::resolve_in_root(data_dir, path);
  if (!resolved) return false;
  auto entries = platform::list_dir(*resolved);
  return entries && !entries->empty();
}

}  // namespace

bool promoted_store_exists(const std::filesystem::path& data_dir) {
  return has_entries(data_dir, "nix/store") &&
         has_type(data_dir, "nix/var/nix/db/db.sqlite", S_IFREG) &&
         has_type(data_dir, "nix/var/nix/gcroots/profiles/tep", S_IFDIR);
}

}  // namespace tep_nix
