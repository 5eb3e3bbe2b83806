#include "platform/fs/copy_contents.hpp"

#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/fs.hpp"

namespace platform {

namespace {

// Bytes asked of one kernel copy: large, and within what a 32-bit ssize_t reports.
constexpr std::size_t kKernelStep = std::size_t{1} << 30;

// The errors with which a kernel copy refuses a pair of files before copying anything, so that
// the next way should be tried.
bool refused(int code) {
  return code == EXDEV || code == EINVAL || code == ENOSYS || code == EOPNOTSUPP ||
         code == ENOTSUP || code == EPERM || code == EBADF;
}

enum class Outcome { Done, Refused };

// Runs one kind of kernel copy, `step(n)` asking for up to n bytes, to the end of the file or
// until `size` bytes are copied. Refused when its first call fails with a refusing error or
// copies nothing at all: some files (those of /proc, for instance) report an end of file to a
// kernel copy while a read still finds bytes.
template <class Step>
std::expected<Outcome, OsError> kernel_copy(Step step, std::optional<std::uint64_t> size) {
  bool first = true;
  for (;;) {
    std::size_t ask = kKernelStep;
    if (size && *size < ask) ask = static_cast<std::size_t>(*size);
    ssize_t n = step(ask);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (first && refused(errno)) return Outcome::Refused;
      return std::unexpected(OsError::last());
    }
    if (n == 0) return first ? Outcome::Refused : Outcome::Done;
    first = false;
    if (size) {
      *size -= static_cast<std::uint64_t>(n);
      if (*size == 0) return Outcome::Done;
    }
  }
}

std::expected<void, OsError> copy_by_reading(int from, int to) {
  char buf[65536];
  for (;;) {
    auto n = read_some(from, buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    if (auto w = write_all(to, {buf, *n}); !w) return w;
  }
}

}  // namespace

std::expected<void, OsError> copy_contents(int from, int to, std::optional<std::uint64_t> size) {
  if (size == 0u) return copy_by_reading(from, to);
  auto ranged = kernel_copy(
      [&](std::size_t n) { return ::copy_file_range(from, nullptr, to, nullptr, n, 0); }, size);
  if (!ranged) return std::unexpected(ranged.error());
  if (*ranged == Outcome::Done) return {};
  auto sent = kernel_copy([&](std::size_t n) { return ::sendfile(to, from, nullptr, n); }, size);
  if (!sent) return std::unexpected(sent.error());
  if (*sent == Outcome::Done) return {};
  return copy_by_reading(from, to);
}

}  // namespace platform
