// Directory listing with errno kept as a value: the names of a directory's entries ("." and
// ".." left out) with the type the listing reports, if any.
#pragma once

#include <dirent.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/core/error.hpp"

namespace tep_nix {

struct DirEntry {
  std::string name;    // raw bytes
  unsigned char type;  // DT_* from the listing; DT_UNKNOWN when the file system does not tell
};

// Fails with the error of opening the directory or of reading an entry.
std::expected<std::vector<DirEntry>, platform::OsError> list_dir(const std::filesystem::path& dir);

}  // namespace tep_nix
