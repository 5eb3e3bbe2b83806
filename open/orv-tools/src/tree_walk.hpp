// A recursive directory walk for `copy`: the starting path first, then pre-order (a directory
// before its contents), entries in the order the operating system lists them, symbolic links
// reported and never followed except a starting link to a directory, and at most
// `kMaxOpenDirs` directory handles open at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/fs/dir.hpp"

namespace orv_tools {

enum class EntryType { Directory, Regular, Symlink, Other };

struct WalkEntry {
  std::filesystem::path path;  // the starting path joined with the names below it
  std::filesystem::path rel;   // the names below the starting path (empty for the start)
  EntryType type;              // as listed, links not followed
  std::size_t depth;
};

// "IO error for operation on {path}: {error}"; the cause is the operating-system error.
class WalkError final : public platform::VariantError {
 public:
  WalkError(const std::filesystem::path& path, platform::ErrorPtr io);
  // The same message, its cause `why` in place of the operating-system error, which the
  // message already shows.
  WalkError(const std::filesystem::path& path, const platform::OsError& io,
            platform::ErrorPtr why);
};

class TreeWalk {
 public:
  static constexpr std::size_t kUnlimited = SIZE_MAX;
  static constexpr std::size_t kMaxOpenDirs = 10;

  TreeWalk(std::filesystem::path root, std::size_t max_depth = kUnlimited);
  TreeWalk(const TreeWalk&) = delete;
  TreeWalk& operator=(const TreeWalk&) = delete;

  // The next entry, nullopt at the end. An error ends the walk. A directory just returned is
  // opened on the following call, so the caller may act on it before its contents come.
  std::optional<std::expected<WalkEntry, WalkError>> next();

  // The directory just returned is not descended into.
  void skip_contents() { pending_.reset(); }

 private:
  using Listed = platform::DirEntry;
  struct Frame {
    // Empty once the rest of its listing has been read into `buffered`.
    std::optional<platform::DirStream> dir;
    std::deque<Listed> buffered;
    std::filesystem::path path;
    std::filesystem::path rel;
    std::size_t depth = 0;
  };

  std::optional<WalkError> descend(const WalkEntry& dir, bool follow);
  std::optional<WalkError> buffer_oldest_open();
  std::expected<std::optional<Listed>, WalkError> read_next(Frame& f);
  void close_frame(Frame& f);

  std::filesystem::path root_;
  std::size_t max_depth_;
  bool started_ = false;
  bool done_ = false;
  std::optional<WalkEntry> pending_;  // a directory to open on the next call
  bool pending_follow_ = false;
  std::vector<Frame> stack_;
  std::size_t open_dirs_ = 0;
};

EntryType entry_type_of_mode(unsigned mode);

}  // namespace orv_tools
