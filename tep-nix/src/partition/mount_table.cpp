/*
 * Reads and splits the kernel's mount tables. read_mount_table loads a file and rejects invalid
 * UTF-8. mount_field picks a blank-separated field by index, and unescape_mount_field decodes the
 * kernel's escapes inside it. is_mount_point reads the mount point from field 1 of /proc/mounts,
 * while the bind-mount code reads field 4 of mountinfo with the same helpers. Device numbers are
 * split from a packed value or parsed from "major:minor" text.
 */
#include "tep-nix/src/partition/mount_table.hpp"

#include <charconv>

#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"
#include "tep-nix/src/partition/partition_error.hpp"

namespace tep_nix {

namespace {

// What separates fields: the bytes the kernel writes escaped inside a field (blank, tab, line
// feed). Any other byte, a carriage return or form feed included, belongs to the field.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// One leading '+' is allowed. A '-', an empty text, a bare "+", trailing bytes and values above 32
// bits are all rejected.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string unescape_mount_field(std::string_view field) {
  return platform::lossy_utf8(platform::unescape_mount_field_bytes(field));
}

// The index counts from 0, and runs of blanks count as one separator. For example, in "a  b" index
// 1 gives "b". A line with fewer fields gives nullopt.
std::optional<std::string_view> mount_field(std::string_view line, std::size_t index) {
  std::size_t i = 0;
  for (std::size_t n = 0;; ++n) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i == line.size()) return std::nullopt;
    std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (n == index) return line.substr(start, i - start);
  }
}

platform::Result<std::string> read_mount_table(const std::filesystem::path& p) {
  auto text = platform::read_file(p);
  if (!text) return platform::fail(text.error());
  if (!platform::is_valid_utf8(*text)) {
    return platform::fail(platform::MessageError("stream did not contain valid UTF-8"));
  }
  return std::move(*text);
}

bool mount_point_listed(std::string_view mounts, std::string_view path) {
  while (!mounts.empty()) {
    auto end = mounts.find('\n');
    auto line = mounts.substr(0, end);
    mounts.remove_prefix(end == std::string_view::npos ? mounts.size() : end + 1);
    auto point = mount_field(line, 1);
    // The comparison is exact text, with no normalisation: a listed "/nix/" does not match a path
    // of "/nix".
    if (point && unescape_mount_field(*point) == path) return true;
  }
  return false;
}

platform::Result<bool> is_mount_point(const std::filesystem::path& path) {
  auto mounts = read_mount_table("/proc/mounts");
  if (!mounts)
    return platform::fail(PartitionError(PartitionError::Kind::ReadMounts, {}, mounts.error()));
  return mount_point_listed(*mounts, path.native());
}

// Uses the same bit layout as glibc's major() and minor(). For example, 0x0803 gives major
// (0x803>>8)&0xfff = 8 and minor 0x03 = 3.
DeviceNumber split_device_number(std::uint64_t dev) {
  auto major = ((dev >> 8) & 0xfffu) | ((dev >> 32) & ~std::uint64_t{0xfff});
  auto minor = (dev & 0xffu) | ((dev >> 12) & ~std::uint64_t{0xff});
  return {static_cast<std::uint32_t>(major), static_cast<std::uint32_t>(minor)};
}

// The text is split at the first colon, so "8:3" gives {8, 3} and "+8:3" is accepted, while
// "8:3:1" fails because "3:1" does not parse.
std::optional<DeviceNumber> parse_device_field(std::string_view field) {
  auto colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto major = parse_u32(field.substr(0, colon));
  auto minor = parse_u32(field.substr(colon + 1));
  if (!major || !minor) return std::nullopt;
  return DeviceNumber{*major, *minor};
}

}  // namespace tep_nix
