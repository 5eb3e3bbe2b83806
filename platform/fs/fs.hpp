// File-system operations with errno kept as a value.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/fs/fd.hpp"

namespace platform {

// open(2) with O_CLOEXEC always added; retried on EINTR.
std::expected<UniqueFd, OsError> open_fd(const std::filesystem::path& p, int flags,
                                         mode_t mode = 0666);

// Writes all of `data`: short writes continue, EINTR is retried, a write that accepts nothing
// fails (EIO when the kernel gave no error).
std::expected<void, OsError> write_all(int fd, std::string_view data);

// fsync(2) retried while it fails with EINTR.
std::expected<void, OsError> fsync_fd(int fd);

// Opens `p` read-only (directories too), fsyncs it and closes it.
std::expected<void, OsError> fsync_path(const std::filesystem::path& p);

// Opens `p` read-only, syncs the whole file system that holds it (syncfs) and closes it.
std::expected<void, OsError> sync_path(const std::filesystem::path& p);

// Creates `p` and every missing ancestor with `mode` (umask applies); an existing directory is
// no error. Fails with ENOTDIR/EEXIST when a component is not a directory. With `made`, the
// directories it created are appended there, outermost first (also when it fails later on).
std::expected<void, OsError> create_dir_all(const std::filesystem::path& p, mode_t mode = 0777,
                                            std::vector<std::filesystem::path>* made = nullptr);

// Reads the whole file.
std::expected<std::string, OsError> read_file(const std::filesystem::path& p);

// Reads the whole file when it holds at most `limit` bytes; EFBIG when it holds more (what was
// read is dropped, and no more than `limit` + 1 bytes are ever held).
std::expected<std::string, OsError> read_file(const std::filesystem::path& p, std::size_t limit);

// stat(2) (links followed).
std::expected<struct stat, OsError> stat_path(const std::filesystem::path& p);

}  // namespace platform
