// The union of package trees that a generation directory is: a path that one package provides
// becomes a symbolic link into that package's store tree; a directory that several provide
// becomes a real directory whose entries are united the same way, one level at a time. Several
// packages may provide one non-directory path only where the table of shared files allows it or
// where all of them are links with the same absolute target; anything else is a conflict.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tep-nix/src/index/candidates.hpp"
#include "tep-nix/src/profile/profile_errors.hpp"

namespace tep_nix {

// A directory's identity: (device, inode).
struct DirIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  friend bool operator==(const DirIdentity&, const DirIdentity&) = default;
};

// One package's entry at one relative path.
struct Provider {
  std::string path;  // absolute, inside the package's store tree
  const PackageRequest* package = nullptr;
  bool is_dir = false;  // a directory or a link to one
  // The directories merged on the way to this entry, the package root first.
  std::vector<DirIdentity> ancestors;
};

enum class CollisionRuleKind { ExactPath, FileName, PathPrefix, AnyComponent };

struct CollisionRule {
  CollisionRuleKind kind;
  std::string_view text;
};

// Whether a leaf collision at `rel` (a relative path of '/'-separated names) is one of the
// known shared files.
bool collision_allowed(std::string_view rel);

struct ProviderClass {
  bool is_dir = false;
  std::optional<DirIdentity> identity;  // for a directory
};

// The entry at `path` examined without following it: a directory, a link to a directory (with
// the target's identity) or a leaf (anything else, a dangling link included). A link whose
// target cannot be examined for another reason is StatStorePath.
std::expected<ProviderClass, ProfileBuildError> classify_provider_path(const std::string& path);

// Fills `root` (an existing, empty directory) with the union of the packages' store trees.
// The list order decides which package is first at every collision. The first error ends the
// union and leaves what was made so far.
std::expected<void, ProfileBuildError> build_generation_tree_task(
    const std::filesystem::path& root, const std::vector<PackageRequest>& packages);

// Unites the directories of `providers` (each a directory or a link to one) into the existing
// directory `root/rel`.
std::expected<void, ProfileBuildError> union_trees(const std::filesystem::path& root,
                                                   const std::string& rel,
                                                   std::vector<Provider>& providers);

// Logs the allowed collision once for each provider after the first; the first is the one kept.
const Provider& keep_first_provider(std::string_view rel, const std::vector<Provider>& providers);

}  // namespace tep_nix
