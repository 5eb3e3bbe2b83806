/*
 * Walks a directory tree depth first. Each call to next returns one entry; a directory is opened
 * on the following call, which lets skip_contents cancel it. Each open directory is a stack frame
 * read with DirStream. When kMaxOpenDirs handles are open, the outermost open frame is read to its
 * end into memory and closed, so depth has no bound on open handles. Entry types come from d_type,
 * falling back to lstat. Any error ends the walk.
 */
#include "open/orv-tools/src/tree_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"

namespace orv_tools {

namespace {

// Copies the OS error into a shared pointer as the cause.
WalkError walk_error(const std::filesystem::path& p, const platform::OsError& e) {
  return WalkError(p, platform::share(platform::OsError(e)));
}

// DT_UNKNOWN maps to Other here; next() replaces that with an lstat result.
EntryType type_of_dirent(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR:
      return EntryType::Directory;
    case DT_REG:
      return EntryType::Regular;
    case DT_LNK:
      return EntryType::Symlink;
    default:
      return EntryType::Other;
  }
}

}  // namespace

// Works on lstat modes, so a link is reported as Symlink, not as its target.
EntryType entry_type_of_mode(unsigned mode) {
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISREG(mode)) return EntryType::Regular;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::Other;
}

// Path-only form; the OS error is attached as the cause.
constexpr platform::VariantRow kWalkRow{"WalkError", "IO error for operation on {}: {}", "path",
                                        platform::Shape::Record, "error"};

WalkError::WalkError(const std::filesystem::path& path, platform::ErrorPtr io)
    : VariantError(kWalkRow, {platform::display_path(path)}, std::move(io)) {}

// The OS error text is placed into the message itself, and `why` becomes the cause.
constexpr platform::VariantRow kWalkWhyRow{"WalkError", "IO error for operation on {}: {}",
                                           "path error", platform::Shape::Record, "source"};

WalkError::WalkError(const std::filesystem::path& path, const platform::OsError& io,
                     platform::ErrorPtr why)
    : VariantError(kWalkWhyRow, {platform::display_path(path), io.message()}, std::move(why)) {}

TreeWalk::TreeWalk(std::filesystem::path root, std::size_t max_depth)
    : root_(std::move(root)), max_depth_(max_depth) {}

// Decrements only while a stream is held, so closing a frame twice leaves the count right.
void TreeWalk::close_frame(Frame& f) {
  if (f.dir) {
    f.dir.reset();
    --open_dirs_;
  }
}

// Reads the outermost frame that still holds a stream into `buffered`, then closes it, freeing one
// handle. Later reads of that frame come from the buffer in the same order. Nothing is done when
// no frame is open.
std::optional<WalkError> TreeWalk::buffer_oldest_open() {
  for (Frame& f : stack_) {
    if (!f.dir) continue;
    for (;;) {
      auto item = read_next(f);
      if (!item) return item.error();
      if (!*item) break;
      f.buffered.push_back(std::move(**item));
    }
    close_frame(f);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<WalkError> TreeWalk::descend(const WalkEntry& dir, bool follow) {
  // Frees a handle first, so the count never exceeds kMaxOpenDirs.
  if (open_dirs_ >= kMaxOpenDirs) {
    if (auto e = buffer_oldest_open()) return e;
  }
  // Only the starting link is followed. Elsewhere O_NOFOLLOW makes a link in place of the listed
  // directory fail to open rather than be entered.
  auto fd = platform::open_fd(dir.path, O_RDONLY | O_DIRECTORY | (follow ? 0 : O_NOFOLLOW));
  if (!fd) return walk_error(dir.path, fd.error());
  auto d = platform::DirStream::open(std::move(*fd));
  if (!d) return walk_error(dir.path, d.error());
  ++open_dirs_;
  // The new frame goes on top, so its entries come before the rest of its parent's.
  stack_.push_back(Frame{std::move(*d), {}, dir.path, dir.rel, dir.depth});
  return std::nullopt;
}

// A closed frame yields its buffered entries front first, then nullopt once they run out.
std::expected<std::optional<TreeWalk::Listed>, WalkError> TreeWalk::read_next(Frame& f) {
  if (!f.dir) {
    if (f.buffered.empty()) return std::nullopt;
    Listed l = std::move(f.buffered.front());
    f.buffered.pop_front();
    return l;
  }
  auto e = f.dir->next();
  if (!e) return std::unexpected(walk_error(f.path, e.error()));
  return std::move(*e);
}

std::optional<std::expected<WalkEntry, WalkError>> TreeWalk::next() {
  if (done_) return std::nullopt;
  auto fail = [&](WalkError e) {
    done_ = true;
    return std::optional<std::expected<WalkEntry, WalkError>>(std::unexpected(std::move(e)));
  };
  // The first call reports only the start. A starting link counts as a directory when stat of its
  // target says so; a failing stat just means it is not descended into.
  if (!started_) {
    started_ = true;
    auto st = platform::lstat_path(root_);
    if (!st) return fail(walk_error(root_, st.error()));
    WalkEntry e{root_, {}, entry_type_of_mode(st->st_mode), 0};
    bool is_dir = e.type == EntryType::Directory;
    if (e.type == EntryType::Symlink) {
      auto target = platform::stat_path(root_);
      is_dir = target && S_ISDIR(target->st_mode);
    }
    // With max_depth 0, only the start is reported.
    if (is_dir && max_depth_ > 0) {
      pending_ = e;
      pending_follow_ = true;
    }
    return e;
  }
  // The directory returned by the previous call is opened now, unless skip_contents cleared it.
  if (pending_) {
    WalkEntry dir = std::move(*pending_);
    pending_.reset();
    if (auto e = descend(dir, pending_follow_)) return fail(std::move(*e));
  }
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    auto item = read_next(top);
    if (!item) return fail(std::move(item.error()));
    // A finished listing pops its frame and continues with its parent.
    if (!*item) {
      close_frame(top);
      stack_.pop_back();
      continue;
    }
    Listed& l = **item;
    EntryType type = type_of_dirent(l.type);
    // The listing gave no type, so lstat decides it, without following links.
    if (l.type == DT_UNKNOWN) {
      std::filesystem::path p = top.path / l.name;
      auto st = platform::lstat_path(p);
      if (!st) return fail(walk_error(p, st.error()));
      type = entry_type_of_mode(st->st_mode);
    }
    WalkEntry e{top.path / l.name, top.rel / l.name, type, top.depth + 1};
    // Children are at depth + 1: with max_depth 1, the start is opened but directories at depth 1
    // are not.
    if (type == EntryType::Directory && e.depth < max_depth_) {
      pending_ = e;
      pending_follow_ = false;
    }
    return e;
  }
  // Reached when every frame is done; later calls return nullopt at once.
  done_ = true;
  return std::nullopt;
}

}  // namespace orv_tools
