/*
 * Bind-mounts a store directory onto a target unless something is already mounted there.
 * bind_mount_store checks the source, makes sure the target is a directory (creating it if
 * needed), looks the target up in /proc/self/mountinfo, and only then calls bind_mount. A missing
 * source and an already mounted target are outcomes, not errors, and each writes one line to
 * stderr, as does a successful bind; errors are MountError kinds.
 */
#include "tep-nix/src/mount/bind_mount.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/mount.hpp"
#include "tep-nix/src/mount/mount_error.hpp"
#include "tep-nix/src/partition/mount_table.hpp"

namespace tep_nix {

namespace {

using Kind = MountError::Kind;

// The report lines are best effort: a closed stderr must not change what was done.
void report(const std::string& line) { (void)platform::write_all(STDERR_FILENO, line + "\n"); }

// stat follows links, so a link to a directory counts as a directory, and a failed stat counts as
// not one.
bool is_dir(const std::filesystem::path& p) {
  auto st = platform::stat_path(p);
  return st && S_ISDIR(st->st_mode);
}

// Paths compared by their components: repeated or trailing '/' and "." make no difference.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Empty components (from repeated or trailing '/') and "." are skipped on both sides; ".." is
  // not resolved. For example, "/nix//./" equals "/nix", but "/nix" does not equal "/nix/store".
  auto ia = a.begin(), ib = b.begin();
  auto skip = [](auto& it, const auto& end) {
    while (it != end && (it->empty() || *it == ".")) ++it;
  };
  for (;;) {
    skip(ia, a.end());
    skip(ib, b.end());
    // The paths match only if both run out of components together.
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

platform::Result<bool> listed_in_mountinfo(const std::filesystem::path& target) {
  auto info = read_mount_table("/proc/self/mountinfo");
  if (!info) return platform::fail(MountError(Kind::ReadMountInfo, {}, info.error()));
  std::string_view text = *info;
  while (!text.empty()) {
    auto end = text.find('\n');
    // Field 4, counted from 0, is the mount point column of mountinfo: mount ID, parent ID,
    // major:minor, root, then mount point.
    auto point = mount_field(text.substr(0, end), 4);
    if (point && same_components(unescape_mount_field(*point), target)) return true;
    // A last line with no newline is consumed whole, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return false;
}

}  // namespace

platform::Result<BindOutcome> bind_mount_store(const std::filesystem::path& source,
                                               const std::filesystem::path& target) {
  auto shown_source = platform::escape_value(platform::display_path(source));
  auto shown_target = platform::escape_value(platform::display_path(target));
  if (!is_dir(source)) {
    report("mount: source " + shown_source + " does not exist");
    return BindOutcome::SourceMissing;
  }
  // A failed stat, such as a missing target, falls through to creation. Only something existing
  // that is not a directory is refused.
  if (auto st = platform::stat_path(target); st && !S_ISDIR(st->st_mode)) {
    return platform::fail(MountError(Kind::TargetNotDirectory, {shown_target}));
  }
  if (auto made = platform::create_dir_all(target, 0777); !made) {
    return platform::fail(
        MountError(Kind::MkdirTarget, {shown_target}, platform::share(made.error())));
  }
  auto listed = listed_in_mountinfo(target);
  if (!listed) return platform::fail(listed.error());
  // Any mount on the target counts, whatever its source, so a repeated run leaves an earlier bind
  // in place.
  if (*listed) {
    report("mount: " + shown_target + " already mounted");
    return BindOutcome::AlreadyMounted;
  }
  if (auto bound = platform::bind_mount(source, target); !bound) {
    return platform::fail(MountError(Kind::MountSyscall, {}, platform::share(bound.error())));
  }
  report("mount: bound " + shown_source + " -> " + shown_target);
  return BindOutcome::Bound;
}

}  // namespace tep_nix
