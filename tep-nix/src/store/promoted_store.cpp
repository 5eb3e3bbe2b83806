#include "tep-nix/src/store/promoted_store.hpp"

#include <sys/stat.h>

#include "platform/fs/fs.hpp"
#include "platform/fs/dir.hpp"

namespace tep_nix {

namespace {

bool has_type(const std::filesystem::path& p, mode_t type) {
  auto st = platform::stat_path(p);
  return st && (st->st_mode & S_IFMT) == type;
}

}  // namespace

bool promoted_store_exists(const std::filesystem::path& data_dir) {
  const auto store = data_dir / "nix";
  auto entries = platform::list_dir(store / "store");
  return entries && !entries->empty() && has_type(store / "var/nix/db/db.sqlite", S_IFREG) &&
         has_type(store / "var/nix/gcroots/profiles/tep", S_IFDIR);
}

}  // namespace tep_nix
