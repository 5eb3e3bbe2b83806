// Whether the data directory holds a promoted (complete) store.
#pragma once

#include <filesystem>

namespace tep_nix {

// True when `<data_dir>/nix` (links followed) has a `store` directory with at least one entry,
// a regular file `var/nix/db/db.sqlite` and a directory `var/nix/gcroots/profiles/tep`. Any
// error counts as "not present".
bool promoted_store_exists(const std::filesystem::path& data_dir);

}  // namespace tep_nix
