/*
 * Parses, formats and scans the `<N>-link` entries of a profile directory.
 * parse_generation_link_name is the one parser the other functions run names through:
 * generation_of_path applies it to a path's last component, the staging-name check applies it to
 * the name's prefix, and both scans apply it to each directory entry. max_generation_number goes
 * by names alone. find_latest_generation also follows each candidate to check it is a directory.
 * read_current_link reads `current` and resolves its target with resolve_link_target without
 * examining it.
 */
#include "tep-nix/src/profile/generations.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "platform/core/text.hpp"
#include "platform/fs/dir.hpp"
#include "platform/fs/fs.hpp"

namespace tep_nix {

namespace {

constexpr std::string_view kLinkSuffix = "-link";

}  // namespace

// The suffix is removed and then at most one leading '+'. "+5-link" leaves "5" and gives 5, while
// "++5-link" hands "+5" to the decimal parser.
std::optional<std::uint32_t> parse_generation_link_name(std::string_view name) {
  if (name.size() < kLinkSuffix.size() || !name.ends_with(kLinkSuffix)) return std::nullopt;
  std::string_view digits = name.substr(0, name.size() - kLinkSuffix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // "-link" and "+-link" end here with no digits.
  if (digits.empty()) return std::nullopt;
  return platform::parse_decimal_u32(digits);
}

// Trace for "/p/3-link/": the first component after the last '/' is empty, so s becomes
// "/p/3-link" and the next pass takes "3-link". For "/" the empty component leaves s empty, so
// last stays empty.
std::optional<std::uint32_t> generation_of_path(const std::filesystem::path& path) {
  // The last component the way a path walk sees it: trailing '/' and "." components do not
  // count, ".." names no entry.
  std::string_view s = path.native();
  std::string_view last;
  while (!s.empty()) {
    std::size_t slash = s.rfind('/');
    std::string_view comp = slash == std::string_view::npos ? s : s.substr(slash + 1);
    bool leading = slash == std::string_view::npos;
    // A "." with no '/' before it is the whole remaining path and is kept, so "." alone reaches
    // the check below and gives nullopt.
    if (comp.empty() || (comp == "." && !leading)) {
      s = s.substr(0, slash);
      continue;
    }
    last = comp;
    break;
  }
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  if (!platform::is_valid_utf8(last)) return std::nullopt;
  return parse_generation_link_name(last);
}

std::string generation_link_name(std::uint32_t n) { return std::to_string(n) + "-link"; }

// ".", 16 hex digits, ".tmp" and the terminating NUL need 22 bytes, within 24. Example: (5, 0x1f)
// gives "5-link.000000000000001f.tmp".
std::string generation_staging_name(std::uint32_t n, std::uint64_t tag) {
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(tag));
  return generation_link_name(n) + suffix;
}

// After ".tmp" is removed, a rest that is itself a link name ("5-link.tmp") is accepted. Otherwise
// the rest must end in '.' plus 16 lowercase hex digits, preceded by a link name. Trace:
// "5-link.0123456789abcdef.tmp" leaves "5-link.0123456789abcdef", the '.' sits 17 from the end,
// and "5-link" parses.
bool is_generation_staging_name(std::string_view name) {
  constexpr std::string_view kExtension = ".tmp";
  constexpr std::size_t kTagDigits = 16;
  if (!name.ends_with(kExtension)) return false;
  name.remove_suffix(kExtension.size());
  if (parse_generation_link_name(name)) return true;
  // The size test guards the index; "5-link..tmp" fails here because too few characters remain.
  if (name.size() < kTagDigits + 1 || name[name.size() - kTagDigits - 1] != '.') return false;
  for (char c : name.substr(name.size() - kTagDigits))
    if (!(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'f')) return false;
  return parse_generation_link_name(name.substr(0, name.size() - kTagDigits - 1)).has_value();
}

// Any stat failure, not only a missing directory, gives nullopt. Only a failed listing is an
// error, wrapped as ReadDir with the OS error as its source. Names are converted lossily rather
// than skipped, and 0 counts.
std::expected<std::optional<std::uint32_t>, ProfileBuildError> max_generation_number(
    const std::filesystem::path& profile_dir) {
  if (!platform::stat_path(profile_dir)) return std::nullopt;
  auto entries = platform::list_dir(profile_dir);
  if (!entries) return std::unexpected(
        ProfileBuildError(ProfileBuildError::Kind::ReadDir, {}, platform::share(entries.error())));
  std::optional<std::uint32_t> max;
  for (const platform::DirEntry& e : *entries) {
    auto n = parse_generation_link_name(platform::lossy_utf8(e.name));
    if (n && (!max || *n > *max)) max = n;
  }
  return max;
}

// Examples: highest 15 gives 16, no generation gives 1, and a highest of 4294967295 fails with
// GenerationOverflow naming the profile directory.
std::expected<std::uint32_t, ProfileBuildError> next_generation_number(
    const std::filesystem::path& profile_dir) {
  auto max = max_generation_number(profile_dir);
  if (!max) return std::unexpected(max.error());
  if (!*max) return 1;
  if (**max == std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(ProfileBuildError(ProfileBuildError::Kind::GenerationOverflow,
                                             {platform::display_path(profile_dir)}));
  return **max + 1;
}

// A missing profile gives nullopt; other listing errors are returned. Names that are not UTF-8,
// generation 0 and numbers that cannot beat the best are skipped before any stat, and stat follows
// links, so dangling links and non-directories are passed over.
std::expected<std::optional<std::filesystem::path>, platform::OsError> find_latest_generation(
    const std::filesystem::path& profile_dir) {
  auto entries = platform::list_dir(profile_dir);
  if (!entries) {
    if (entries.error().code() == ENOENT) return std::nullopt;
    return std::unexpected(entries.error());
  }
  std::optional<std::uint32_t> best;
  std::filesystem::path best_path;
  for (const platform::DirEntry& e : *entries) {
    if (!platform::is_valid_utf8(e.name)) continue;
    auto n = parse_generation_link_name(e.name);
    if (!n || *n == 0) continue;
    // The `<=` makes the first of two equal numbers in listing order stay, and saves a stat for
    // entries that cannot win.
    if (best && *n <= *best) continue;
    std::filesystem::path p = profile_dir / e.name;
    auto st = platform::stat_path(p);
    if (!st || !S_ISDIR(st->st_mode)) continue;
    best = n;
    best_path = std::move(p);
  }
  if (!best) return std::nullopt;
  return best_path;
}

std::filesystem::path resolve_link_target(const std::filesystem::path& dir,
                                          const std::string& target) {
  // An absolute target is used as it stands; the directory is not joined.
  if (target.starts_with('/')) return target;
  return dir / target;
}

// Only ENOENT becomes nullopt. A `current` that is not a link surfaces readlink's error, and the
// resolved target is not checked to exist.
std::expected<std::optional<std::filesystem::path>, platform::OsError> read_current_link(
    const std::filesystem::path& profile_dir) {
  auto target = platform::read_link(profile_dir / kCurrentLinkName);
  if (!target) {
    if (target.error().code() == ENOENT) return std::nullopt;
    return std::unexpected(target.error());
  }
  return resolve_link_target(profile_dir, *target);
}

}  // namespace tep_nix
