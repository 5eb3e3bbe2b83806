// The store's names in the data directory: `nix` (the promoted store), `nix.tmp` (where a
// tarball is extracted) and `nix.wiped` (an old store on its way out), and the one-rename
// promotion of an extracted tarball.
#pragma once

#include <expected>
#include <filesystem>

#include "platform/core/error.hpp"
#include "tep-nix/src/init/init_error.hpp"

namespace tep_nix {

// Removes `p` without following a final link: a directory with all its content, anything else
// alone. A missing `p` is success.
std::expected<void, platform::OsError> remove_path_if_exists(const std::filesystem::path& p);

// Whether an interrupted run left `nix.tmp` or `nix.wiped` (a name that cannot be inspected
// counts as left: its removal reports why).
bool store_staging_present(const std::filesystem::path& data_dir);

// Removes the leftovers of an interrupted run: `nix.tmp`, then `nix.wiped`.
std::expected<void, InitError> remove_stale_store_staging(const std::filesystem::path& data_dir);

// Extracts the tarball into `nix.tmp` with `tar`, syncs it and renames its `nix` directory to
// `<data_dir>/nix`. An existing store is refused, or with `wipe` discarded first. Staging is
// removed afterwards, also after a failure of the extraction or the promotion.
std::expected<void, InitError> extract_and_promote_store(const std::filesystem::path& tarball,
                                                         const std::filesystem::path& data_dir,
                                                         bool wipe);

}  // namespace tep_nix
