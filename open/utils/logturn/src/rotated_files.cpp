// The set of rotated files: directory scan, stale duplicates, shifting, pruning and
// compression.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>

#include "open/utils/logturn/src/compress.hpp"
#include "open/utils/logturn/src/error.hpp"
#include "open/utils/logturn/src/rotating_file.hpp"
#include "open/utils/logturn/src/suffix.hpp"
#include "platform/core/text.hpp"
#include "platform/fs/dir.hpp"
#include "platform/fs/fs.hpp"

namespace logturn {

namespace {

// A directory entry that names a rotated file of the base name.
struct Candidate {
  // Text between the prefix and any compression extension; duplicates are grouped by this text,
  // not by the parsed number.
  std::string index_text;
  std::uint32_t index = 0;
  std::optional<CompressionKind> compression;
  std::filesystem::path path;
};

// Yields a candidate only for a name that starts with the base name and a dot, whose remaining
// text parses as an index, and whose path stats as a regular file.
std::optional<Candidate> match_rotated(const std::filesystem::path& dir,
                                       const std::string& base_name, const char* entry) {
  std::string name = platform::lossy_utf8(entry);
  std::string prefix = platform::lossy_utf8(base_name) + ".";
  if (!name.starts_with(prefix)) return std::nullopt;
  auto [stem, compression] = compression_from_file_name(name);
  std::string index_text = stem.substr(prefix.size());
  auto index = parse_rotated_index(index_text);
  if (!index) return std::nullopt;
  std::filesystem::path path = dir / entry;
  auto st = platform::stat_path(path);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return Candidate{std::move(index_text), *index, compression, std::move(path)};
}

// Lists the rotated files of `base`. With `strict`, an entry that cannot be read ends the
// listing with its error; otherwise the listing ends quietly there.
platform::Result<std::vector<Candidate>> list_rotated(const std::filesystem::path& base,
                                                      bool strict) {
  // Resolving a relative base against the working directory gives even a bare file name a parent
  // directory to list.
  std::filesystem::path full = base;
  if (base.is_relative()) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return platform::fail(platform::OsError(ec.value()));
    full = cwd / base;
  }
  std::filesystem::path dir = full.parent_path();
  std::string base_name = full.filename().native();
  auto listing = platform::DirStream::open(dir);
  if (!listing) return platform::fail(listing.error());
  std::vector<Candidate> found;
  for (;;) {
    auto entry = listing->next();
    if (!entry) {
      if (strict) return platform::fail(entry.error());
      break;
    }
    if (!*entry) break;
    if (auto c = match_rotated(dir, base_name, (*entry)->name.c_str()))
      found.push_back(std::move(*c));
  }
  return found;
}

}  // namespace

platform::Result<void> RotatingFile::scan_rotated_files() {
  auto found = list_rotated(base_path_, false);
  if (!found) return std::unexpected(found.error());
  // When two entries share an index, emplace keeps the one the directory listed first.
  std::map<std::uint32_t, std::optional<CompressionKind>> fresh;
  for (const Candidate& c : *found) fresh.emplace(c.index, c.compression);
  rotated_ = std::move(fresh);
  return {};
}

platform::Result<void> RotatingFile::remove_stale_duplicates() {
  if (base_path_.parent_path().empty() || base_path_.filename().empty()) return {};
  std::optional<CompressionKind> configured;
  if (compression_.enabled) configured = compression_.kind;
  // Strict listing, so an unreadable entry aborts before any removal instead of acting on a
  // partial view.
  auto found = list_rotated(base_path_, true);
  if (!found) return std::unexpected(found.error());

  struct Entry {
    std::string index_text;
    bool configured;
    std::filesystem::path path;
  };
  std::vector<Entry> entries;
  for (Candidate& c : *found) {
    entries.push_back({std::move(c.index_text), c.compression == configured, std::move(c.path)});
  }
  // Within one index text, files whose compression differs from the configured one sort first and
  // matching ones sort last, with ties broken by path. For example, with gzip configured, a plain
  // file and a gzip file of index text 2 sort with the plain one first.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.index_text != b.index_text) return a.index_text < b.index_text;
    if (a.configured != b.configured) return !a.configured;
    return a.path.compare(b.path) < 0;
  });
  // The last entry of each index text is the one that stays.
  std::set<std::string> seen;
  // Walking backward, the first entry met for each index text is kept, so the matching compression
  // wins. Every other entry is removed, and a failed removal stops the pass.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (seen.insert(it->index_text).second) continue;
    if (auto r = platform::remove_file(it->path); !r)
      return platform::fail(r.error());
  }
  return {};
}

platform::Result<RotatedFile> RotatingFile::shift_rotated_file(std::optional<RotatedFile> from) {
  RotatedFile target = from ? RotatedFile{from->index + 1, from->compression} : RotatedFile{1, {}};
  RotatedFile result = target;
  // An occupied target is first pushed one deeper, recursively, so renames run from the deepest
  // free index back to 1 and each destination is empty when its rename runs. For example, with {1:
  // gzip, 2: gzip}, shifting the active file renames 2 to 3, 1 to 2 and the active file to 1, and
  // returns {3, gzip}, the one index new to the map.
  if (auto present = rotated_.find(target.index); present != rotated_.end()) {
    RotatedFile moved{present->first, present->second};
    present->second = target.compression;
    auto deeper = shift_rotated_file(moved);
    if (!deeper) return deeper;
    result = *deeper;
  }
  std::filesystem::path source =
      from ? suffix_with_extension(base_path_, from->index, from->compression) : base_path_;
  std::filesystem::path destination =
      suffix_with_extension(base_path_, target.index, target.compression);
  // Both checks come before the rename, so a missing source or an occupied destination is reported
  // as a ShiftError before anything moves.
  if (!platform::stat_path(source)) return platform::fail(ShiftError(ShiftError::Kind::NotFound, source));
  if (platform::stat_path(destination)) {
    return platform::fail(ShiftError(ShiftError::Kind::AlreadyExists, destination));
  }
  if (auto r = platform::rename_path(source, destination); !r) {
    return platform::fail(r.error());
  }
  return result;
}

platform::Result<void> RotatingFile::prune_and_compress_rotated() {
  platform::ErrorPtr deletion_failure;
  // Positions count down from the highest index, and those at or above max_rotated_ are deleted.
  // For example, with ten entries and max_rotated_ 9, only position 9, the highest index, goes.
  std::size_t position = rotated_.size();
  auto keep_end = rotated_.end();
  for (auto it = rotated_.rbegin(); it != rotated_.rend(); ++it) {
    --position;
    if (position < max_rotated_) break;
    auto path = suffix_with_extension(base_path_, it->first, it->second);
    auto removed = platform::remove_file(path);
    // A file that is already gone counts as deleted. The first other failure is reported after
    // compression, and the entry leaves the map either way.
    if (!removed && removed.error().code() != ENOENT && !deletion_failure) {
      deletion_failure = platform::share(removed.error());
    }
    keep_end = std::prev(it.base());
  }
  rotated_.erase(keep_end, rotated_.end());

  if (compression_.enabled) {
    // The plain_newest lowest indices stay plain; the rest, from the highest index down, are
    // compressed if still plain. For example, with five entries and plain_newest 2, the three
    // highest indices are compressed.
    std::size_t eligible =
        rotated_.size() > compression_.plain_newest ? rotated_.size() - compression_.plain_newest : 0;
    auto it = rotated_.rbegin();
    for (std::size_t k = 0; k < eligible; ++k, ++it) {
      if (it->second) continue;
      auto source = format_count_suffix(base_path_, it->first);
      auto target = suffix_with_extension(base_path_, it->first, compression_.kind);
      // A failure returns at once; a failed removal of the plain file leaves both it and its
      // compressed twin on disk.
      if (auto r = compress_file(source, target, compression_.kind); !r) return r;
      if (auto r = platform::remove_file(source); !r)
        return platform::fail(r.error());
      it->second = compression_.kind;
    }
  }
  if (deletion_failure) return std::unexpected(deletion_failure);
  return {};
}

}  // namespace logturn
