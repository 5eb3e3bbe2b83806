// Whether the data directory holds a promoted (complete) store.
#pragma once

#include <filesystem>

namespace tep_nix {

// True when `<data_dir>/nix` has a `store` directory with at least one entry, a regular file
// `var/nix/db/db.sqlite` and a directory `var/nix/gcroots/profiles/tep`. Links inside are
// followed as they resolve once `<data_dir>/nix` is mounted on /nix (an absolute target
// "/nix/..." is "<data_dir>/nix/..."); nothing outside `data_dir` is looked at. Any error counts
// as "not present".
bool promoted_store_exists(const std::filesystem::path& data_dir);

}  // namespace tep_nix
