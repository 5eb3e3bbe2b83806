/*
 * Bind-mounts paths and parses /proc/self/mountinfo into MountEntry records, then finds the mount
 * that holds a path. mount_holding follows parent links among the mounts whose points lie on the
 * path, from a topmost one down to its last child. mount_of prefers the mount id from entry_marks
 * and falls back on that walk, checked against the entry's device.
 */
#include "platform/fs/mount.hpp"

#include <sys/mount.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "platform/fs/fs.hpp"

namespace platform {

std::expected<void, OsError> bind_mount(const std::filesystem::path& source,
                                        const std::filesystem::path& target) {
  // c_str would cut a path at an embedded NUL and mount a shorter path than the one asked for.
  if (holds_nul(source.native()) || holds_nul(target.native()))
    return std::unexpected(OsError(EINVAL));
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return std::unexpected(OsError::last());
  }
  return {};
}

namespace {

template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Text such as "12x" fails too: the whole field must be the number.
  return ec == std::errc() && end == text.data() + text.size();
}

// "<id> <parent id> <major:minor> <root> <mount point> <options> [optional fields] -
// <type> <source> ..."
std::optional<MountEntry> parse_mount_line(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  // Splits on each single space, so an empty line gives one empty field, which the size check then
  // rejects.
  while (pos <= line.size()) {
    std::size_t next = line.find(' ', pos);
    if (next == std::string_view::npos) next = line.size();
    fields.push_back(line.substr(pos, next - pos));
    pos = next + 1;
  }
  if (fields.size() < 5) return std::nullopt;
  MountEntry out;
  std::size_t colon = fields[2].find(':');
  unsigned major = 0;
  unsigned minor = 0;
  if (!parse_number(fields[0], out.id) || !parse_number(fields[1], out.parent) ||
      colon == std::string_view::npos || !parse_number(fields[2].substr(0, colon), major) ||
      !parse_number(fields[2].substr(colon + 1), minor))
    return std::nullopt;
  out.dev = makedev(major, minor);
  out.root = unescape_mount_field_bytes(fields[3]);
  out.mount_point = unescape_mount_field_bytes(fields[4]);
  // The optional fields, from the seventh on, end at "-".
  for (std::size_t i = 6; i < fields.size(); ++i) {
    if (fields[i] != "-") continue;
    // The type follows "-" and the source comes after it; e.g. "22 1 8:1 / / rw - ext4 /dev/sda1
    // rw" gives /dev/sda1. With no "-", source stays default.
    if (i + 2 < fields.size()) out.source = unescape_mount_field_bytes(fields[i + 2]);
    break;
  }
  return out;
}

}  // namespace

std::vector<MountEntry> parse_mount_table(std::string_view text) {
  std::vector<MountEntry> out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (auto entry = parse_mount_line(text.substr(0, end))) out.push_back(std::move(*entry));
    // A last line without a newline is still parsed, and lines that do not parse are skipped.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return out;
}

std::expected<std::vector<MountEntry>, OsError> read_mount_table() {
  auto text = read_file("/proc/self/mountinfo");
  if (!text) return std::unexpected(text.error());
  return parse_mount_table(*text);
}

std::optional<MountEntry> mount_holding(const std::vector<MountEntry>& table,
                                        const std::filesystem::path& path) {
  const auto here = path_components(path.native());
  // The mounts whose mount point lies on the way to `path`, with the length of that point.
  struct OnTheWay {
    const MountEntry* entry;
    std::size_t depth;
  };
  std::vector<OnTheWay> way;
  for (const MountEntry& m : table) {
    auto at = path_components(m.mount_point.native());
    // Compared component by component, so a mount at /nix lies on the way to /nix/store/x.
    if (at.size() <= here.size() && std::equal(at.begin(), at.end(), here.begin()))
      way.push_back({&m, at.size()});
  }
  auto first_on_the_way = [&](auto&& admits) -> const OnTheWay* {
    const OnTheWay* best = nullptr;
    for (const OnTheWay& w : way)
      if (admits(*w.entry) && (!best || w.depth <= best->depth)) best = &w;
    return best;
  };
  auto on_the_way = [&](std::uint64_t id) {
    return std::ranges::any_of(way, [&](const OnTheWay& w) { return w.entry->id == id; });
  };
  // E.g. with mounts at /, /nix and /nix/store, each the parent of the next, the walk for
  // /nix/store/x starts at / and ends at /nix/store.
  const OnTheWay* cur = first_on_the_way(
      [&](const MountEntry& m) { return m.parent == m.id || !on_the_way(m.parent); });
  // Each step moves to a child: the walk ends, however the table is made.
  for (std::size_t steps = 0; cur && steps < way.size(); ++steps) {
    const MountEntry* at = cur->entry;
    const OnTheWay* child = first_on_the_way(
        [&](const MountEntry& m) { return m.parent == at->id && m.id != at->id; });
    if (!child) break;
    cur = child;
  }
  if (!cur) return std::nullopt;
  return *cur->entry;
}

std::optional<MountEntry> mount_of(const std::vector<MountEntry>& table,
                                   const std::filesystem::path& path) {
  auto marks = entry_marks(path);
  if (!marks) return std::nullopt;
  if (marks->mount_id) {
    auto found = std::ranges::find(table, *marks->mount_id, &MountEntry::id);
    if (found == table.end()) return std::nullopt;
    return *found;
  }
  auto holding = mount_holding(table, path);
  // The path-based guess is kept only when its device matches the one the entry reports.
  if (!holding || holding->dev != marks->st.st_dev) return std::nullopt;
  return holding;
}

}  // namespace platform
