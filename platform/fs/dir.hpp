// Directory listing with errno kept as a value: the names of a directory's entries ("." and
// ".." left out) with the type the listing reports, if any.
#pragma once

#include <dirent.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/fs/fd.hpp"

namespace platform {

struct DirEntry {
  std::string name;    // raw bytes
  unsigned char type;  // DT_* from the listing; DT_UNKNOWN when the file system does not tell
};

// An open directory read one entry at a time; move-only, closed on destruction.
class DirStream {
 public:
  // Takes ownership of `dir`, a descriptor open on a directory.
  static std::expected<DirStream, OsError> open(UniqueFd dir);
  // Opens `dir` (links followed) read-only and close-on-exec.
  static std::expected<DirStream, OsError> open(const std::filesystem::path& dir);

  DirStream(DirStream&& o) noexcept : dir_(std::exchange(o.dir_, nullptr)) {}
  DirStream& operator=(DirStream&& o) noexcept;
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream();

  // The next entry; nullopt once the listing is done.
  std::expected<std::optional<DirEntry>, OsError> next();

 private:
  explicit DirStream(DIR* dir) : dir_(dir) {}
  DIR* dir_;
};

// All entries of `dir`. Fails with the error of opening the directory or of reading an entry.
std::expected<std::vector<DirEntry>, OsError> list_dir(const std::filesystem::path& dir);

}  // namespace platform
