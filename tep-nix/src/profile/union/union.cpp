/*
 * Builds a generation's directory tree as a union of package store paths made of symbolic links.
 * build_generation_tree_task classifies each package root and calls union_trees. union_trees lists
 * the children of every provider, groups them by name in a sorted map, and calls decide for each
 * name. A single provider is linked directly. Groups of directories become a real directory
 * through merge and are recursed into. Groups with leaves are linked to the first provider only
 * when the collision is allowed or all links name one absolute target, and are a Conflict
 * otherwise. Each provider carries the identities of the directories entered along its path, so
 * merge can detect symlink cycles. The first error stops the build and leaves whatever was already
 * created.
 */
#include "tep-nix/src/profile/union/union.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <stdexcept>

#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/logger.hpp"
#include "platform/fs/dir.hpp"
#include "tep-nix/src/profile/generations.hpp"

namespace tep_nix {

namespace {

constexpr std::string_view kLogTarget = "tep_nix::profile::union";

// Adds a '/' only when base lacks one; an empty base yields the name alone.
std::string join(const std::string& base, std::string_view name) {
  std::string out = base;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// Device and inode identify a directory independently of the path used to reach it.
DirIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

using Kind = ProfileBuildError::Kind;

// A variant that names a path, with the operating-system error when there is one.
ProfileBuildError path_error(Kind kind, std::string path,
                             std::optional<platform::OsError> os = std::nullopt) {
  // The optional OsError becomes the error's source; without one the source is null.
  return ProfileBuildError(kind, {std::move(path)}, os ? platform::share(*os) : nullptr);
}

ProfileBuildError stat_error(const std::string& path, const platform::OsError& err) {
  return path_error(Kind::StatStorePath, platform::lossy_utf8(path), err);
}

// The children of one provider directory, sorted by name (bytewise, stable).
std::expected<std::vector<platform::DirEntry>, ProfileBuildError> list_provider(const Provider& p) {
  auto entries = platform::list_dir(p.path);
  if (!entries)
    return std::unexpected(
        path_error(Kind::ReadStorePath, platform::lossy_utf8(p.path), entries.error()));
  // Names are compared as std::string, which is a bytewise order.
  std::stable_sort(entries->begin(), entries->end(),
                   [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  return std::move(*entries);
}

using ProviderMap = std::map<std::string, std::vector<Provider>>;

std::expected<void, ProfileBuildError> collect_children(const std::vector<Provider>& providers,
                                                        ProviderMap& by_name) {
  // Providers are visited in order, so each name's vector keeps package order; keep_first_provider
  // and conflict depend on the front being the earliest package. std::map then yields the names
  // sorted.
  for (const Provider& parent : providers) {
    auto entries = list_provider(parent);
    if (!entries) return std::unexpected(entries.error());
    for (platform::DirEntry& e : *entries) {
      // The child copies its parent's ancestor list; is_dir is filled in from the classification
      // below.
      Provider child{join(parent.path, e.name), parent.package, false, parent.ancestors};
      auto cls = classify_provider_path(child.path);
      if (!cls) return std::unexpected(cls.error());
      child.is_dir = cls->is_dir;
      by_name[std::move(e.name)].push_back(std::move(child));
    }
  }
  return {};
}

// Link texts compared by their components: doubled separators and "." do not matter.
std::vector<std::string_view> link_components(std::string_view s) {
  // "/nix//store/./x" gives {"nix", "store", "x"}; ".." is kept as is and not resolved.
  std::vector<std::string_view> out;
  while (!s.empty()) {
    std::size_t slash = s.find('/');
    std::string_view c = s.substr(0, slash);
    if (!c.empty() && c != ".") out.push_back(c);
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  return out;
}

// Returns nullopt for a non-link or for any lstat or readlink failure, which makes
// same_absolute_target false.
std::optional<std::string> own_link_text(const std::string& path) {
  auto st = platform::lstat_path(path);
  if (!st || !S_ISLNK(st->st_mode)) return std::nullopt;
  auto text = platform::read_link(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// All providers are links and their texts name one absolute target.
bool same_absolute_target(const std::vector<Provider>& providers) {
  // decide calls this only with at least two providers, so front() exists.
  auto first = own_link_text(providers.front().path);
  if (!first || !first->starts_with('/')) return false;
  auto first_parts = link_components(*first);
  for (std::size_t i = 1; i < providers.size(); ++i) {
    auto other = own_link_text(providers[i].path);
    if (!other) return false;
    // Identical texts match at once; otherwise a relative text, or different components, fails the
    // check.
    if (*other == *first) continue;
    if (!other->starts_with('/') || link_components(*other) != first_parts) return false;
  }
  return true;
}

ProfileBuildError conflict(const std::string& rel, const std::vector<Provider>& providers) {
  const Provider& a = providers.front();
  const Provider* b = nullptr;
  // When the first provider is a directory, the report pairs it with the first leaf. Otherwise it
  // pairs the first two providers.
  if (a.is_dir) {
    auto leaf = std::find_if(providers.begin() + 1, providers.end(),
                             [](const Provider& p) { return !p.is_dir; });
    if (leaf == providers.end())
      throw std::logic_error("BUG: mixed conflict requires a leaf provider");
    b = &*leaf;
  } else {
    if (providers.size() < 2)
      throw std::logic_error("BUG: leaf conflict requires a second provider");
    b = &providers[1];
  }
  return ProfileBuildError(Kind::Conflict,
                           {platform::lossy_utf8(rel), a.package->name, b->package->name});
}

std::expected<void, ProfileBuildError> link(const std::filesystem::path& root,
                                            const std::string& rel, const Provider& p) {
  std::filesystem::path at = root / rel;
  // The link points at the provider's own path, not at whatever that path resolves to.
  if (auto r = platform::make_symlink(p.path, at); !r)
    return std::unexpected(path_error(Kind::CreateSymlink, platform::display_path(at), r.error()));
  return {};
}

std::expected<void, ProfileBuildError> merge(const std::filesystem::path& root,
                                             const std::string& rel,
                                             std::vector<Provider>& providers) {
  // stat follows links, so a symlinked directory is identified by its target. If that target is
  // already an ancestor, e.g. pkg/a/loop pointing back to pkg/a, recursing would never end, so it
  // is a SymlinkCycle.
  for (Provider& p : providers) {
    auto st = platform::stat_path(p.path);
    if (!st) return std::unexpected(stat_error(p.path, st.error()));
    DirIdentity id = identity_of(*st);
    if (std::find(p.ancestors.begin(), p.ancestors.end(), id) != p.ancestors.end())
      return std::unexpected(path_error(Kind::SymlinkCycle, platform::lossy_utf8(p.path)));
    p.ancestors.push_back(id);
  }
  std::filesystem::path dir = root / rel;
  if (auto made = platform::create_dir_all(dir, 0777); !made)
    return std::unexpected(path_error(Kind::CreateDir, platform::display_path(dir), made.error()));
  // Recursion continues with the ancestor lists extended above.
  return union_trees(root, rel, providers);
}

std::expected<void, ProfileBuildError> decide(const std::filesystem::path& root,
                                              const std::string& rel,
                                              std::vector<Provider>& providers) {
  if (providers.empty()) throw std::logic_error("BUG: one provider should exist");
  // A lone provider is linked even when it is a directory, so its whole subtree is shared rather
  // than rebuilt.
  if (providers.size() == 1) return link(root, rel, providers.front());
  std::size_t leaves = std::count_if(providers.begin(), providers.end(),
                                     [](const Provider& p) { return !p.is_dir; });
  if (leaves == 0) return merge(root, rel, providers);
  // An allowed collision needs every provider to be a leaf. Mixed groups pass only when all of
  // them are links to one absolute target. For example, two packages that both ship
  // share/man/man1/ls.1 as plain files pass through the share/man prefix rule.
  if ((leaves == providers.size() && collision_allowed(rel)) || same_absolute_target(providers))
    return link(root, rel, keep_first_provider(rel, providers));
  return std::unexpected(conflict(rel, providers));
}

}  // namespace

// A real directory is a directory with its own identity. A link is followed: to a directory it
// counts as a directory with the target's identity, and if dangling it counts as a leaf.
// Everything else is a leaf.
std::expected<ProviderClass, ProfileBuildError> classify_provider_path(const std::string& path) {
  auto st = platform::lstat_path(path);
  if (!st) return std::unexpected(stat_error(path, st.error()));
  if (S_ISDIR(st->st_mode)) return ProviderClass{true, identity_of(*st)};
  if (!S_ISLNK(st->st_mode)) return ProviderClass{};
  auto target = platform::stat_path(path);
  if (!target) {
    if (target.error().code() == ENOENT) return ProviderClass{};  // dangling: a leaf like any other
    return std::unexpected(stat_error(path, target.error()));
  }
  if (S_ISDIR(target->st_mode)) return ProviderClass{true, identity_of(*target)};
  return ProviderClass{};
}

const Provider& keep_first_provider(std::string_view rel, const std::vector<Provider>& providers) {
  auto& log = platform::log::text_logger();
  // One warning is logged per dropped provider, so three providers give two warnings.
  for (std::size_t i = 1; i < providers.size(); ++i) {
    platform::log::Field fields[] = {{"path", platform::lossy_utf8(rel)},
                                     {"pkg_a", providers.front().package->name},
                                     {"pkg_b", providers[i].package->name}};
    log.warn(kLogTarget, "allowed symlink collision: keeping first provider", fields);
  }
  return providers.front();
}

std::expected<void, ProfileBuildError> union_trees(const std::filesystem::path& root,
                                                   const std::string& rel,
                                                   std::vector<Provider>& providers) {
  ProviderMap by_name;
  if (auto listed = collect_children(providers, by_name); !listed) return listed;
  for (auto& [name, children] : by_name) {
    // At the root rel is empty, so children get no leading '/'.
    std::string rel_child = rel.empty() ? name : rel + "/" + name;
    if (auto done = decide(root, rel_child, children); !done) return done;
  }
  return {};
}

std::expected<void, ProfileBuildError> build_generation_tree_task(
    const std::filesystem::path& root, const std::vector<PackageRequest>& packages) {
  std::vector<Provider> providers;
  providers.reserve(packages.size());
  for (const PackageRequest& pkg : packages) {
    auto cls = classify_provider_path(pkg.store_path);
    if (!cls) return std::unexpected(cls.error());
    // The provider keeps a pointer into the caller's packages vector, so that vector must outlive
    // the build for package names to stay valid.
    Provider p{pkg.store_path, &pkg, cls->is_dir, {}};
    // Only directory roots start with an identity, which makes them the first ancestor for cycle
    // checks.
    if (cls->identity) p.ancestors.push_back(*cls->identity);
    providers.push_back(std::move(p));
  }
  return union_trees(root, "", providers);
}

}  // namespace tep_nix
