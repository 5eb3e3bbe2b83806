// The kernel's mount tables (/proc/mounts, /proc/self/mountinfo): their field escapes, their
// fields and the device numbers mountinfo names.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace tep_nix {

// A backslash followed by three octal digits becomes the one byte they name (modulo 256); any
// other byte, including a backslash not followed by three octal digits, stays. The bytes are
// then decoded leniently.
std::string unescape_mount_field(std::string_view field);

// The `index`-th (from 0) field of `line`, fields separated by runs of blanks and tabs (which
// the kernel escapes inside a field), or nothing when it has fewer.
std::optional<std::string_view> mount_field(std::string_view line, std::size_t index);

// Reads a mount table whole; text that is not valid UTF-8 is an error too.
platform::Result<std::string> read_mount_table(const std::filesystem::path& p);

// Whether a line of `mounts` (the text of /proc/mounts) has `path` as its mount point, exact
// text after unescaping.
bool mount_point_listed(std::string_view mounts, std::string_view path);

// `mount_point_listed` over the current /proc/mounts; fails with PartitionError::ReadMounts.
platform::Result<bool> is_mount_point(const std::filesystem::path& path);

struct DeviceNumber {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  friend bool operator==(const DeviceNumber&, const DeviceNumber&) = default;
};

// The Linux split of a 64-bit device number.
DeviceNumber split_device_number(std::uint64_t dev);

// A mountinfo "major:minor" field: two unsigned 32-bit decimals, each with an optional '+'.
std::optional<DeviceNumber> parse_device_field(std::string_view field);

}  // namespace tep_nix
