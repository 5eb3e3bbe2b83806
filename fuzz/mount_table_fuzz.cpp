// The kernel's mount tables as init and the data partition read them: field escapes, fields and
// mountinfo device numbers. A mount point written with the kernel's escapes into a line is found
// again by its unescaped text; a device field that reads prints back to the same numbers.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz/check.hpp"
#include "platform/core/text.hpp"
#include "tep-nix/src/partition/mount_table.hpp"

namespace {

// The kernel's escaping of a mount field: blank, tab, line feed and backslash as three octal
// digits.
std::string escape_field(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      out += platform::strprintf("\\%03o", static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string point = in.ConsumeRandomLengthString();
  const std::string table = in.ConsumeRemainingBytesAsString();

  // Whatever the table holds, reading it never faults.
  (void)tep_nix::mount_point_listed(table, point);
  for (std::size_t i = 0; i < 6; ++i) {
    auto field = tep_nix::mount_field(table, i);
    if (!field) break;
    FUZZ_CHECK(!field->empty());
    (void)tep_nix::unescape_mount_field(*field);
    if (auto dev = tep_nix::parse_device_field(*field)) {
      const std::string shown = std::to_string(dev->major) + ":" + std::to_string(dev->minor);
      FUZZ_CHECK(tep_nix::parse_device_field(shown) == dev, shown);
    }
  }

  // A line the kernel would write for `point` (valid UTF-8, no NUL, not empty) lists it.
  if (point.empty() || !platform::is_valid_utf8(point) || point.find('\0') != std::string::npos)
    return 0;
  const std::string escaped = escape_field(point);
  FUZZ_CHECK(tep_nix::unescape_mount_field(escaped) == point, escaped);
  const std::string line = "/dev/sda1 " + escaped + " ext4 rw 0 0\n";
  FUZZ_CHECK(tep_nix::mount_field(line, 1) == escaped, line);
  FUZZ_CHECK(tep_nix::mount_point_listed(table + "\n" + line, point), line);
  return 0;
}
