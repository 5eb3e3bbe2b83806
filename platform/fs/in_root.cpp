/*
 * Resolves a path with a given directory standing in for "/", one component at a time: a queue
 * holds the components still to walk and a list holds the resolved ones below the root, none of
 * them a link. A link met on the way is dropped from that list and its target's components go to
 * the front of the queue, and an absolute target first empties the list.
 */
#include "platform/fs/in_root.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "platform/fs/fs.hpp"

namespace platform {

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

std::filesystem::path joined(const std::filesystem::path& root,
                             const std::vector<std::string>& parts) {
  std::filesystem::path p = root;
  for (const auto& part : parts) p /= part;
  return p;
}

}  // namespace

std::expected<std::filesystem::path, OsError> resolve_in_root(const std::filesystem::path& root,
                                                              std::string_view path) {
  std::deque<std::string> pending;
  for (auto& c : path_components(path)) pending.push_back(std::move(c));
  std::vector<std::string> done;  // resolved components below root, none of them a link
  int links = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == "..") {
      // At the root a ".." is simply dropped, so the walk never names anything above it.
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(std::move(part));
    const auto here = joined(root, done);
    auto st = lstat_path(here);
    if (!st) return std::unexpected(st.error());
    if (!S_ISLNK(st->st_mode)) {
      // A component that more must follow has to be a directory.
      if (!pending.empty() && !S_ISDIR(st->st_mode)) return std::unexpected(OsError(ENOTDIR));
      continue;
    }
    if (++links > kMaxLinks) return std::unexpected(OsError(ELOOP));
    auto target = read_link(here);
    if (!target) return std::unexpected(target.error());
    // E.g. gcroots/rel -> ../profiles leaves nix/var/nix/gcroots here and queues "..", "profiles",
    // whose ".." then drops gcroots.
    done.pop_back();
    if (target->starts_with('/')) done.clear();
    auto parts = path_components(*target);
    pending.insert(pending.begin(), std::make_move_iterator(parts.begin()),
                   std::make_move_iterator(parts.end()));
  }
  return joined(root, done);
}

}  // namespace platform
