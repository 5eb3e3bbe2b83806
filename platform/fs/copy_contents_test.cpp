#include "platform/fs/copy_contents.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/fs/fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace platform {
namespace {

using test_support::TempDir;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + i / 4093);
  return s;
}

UniqueFd create(const std::filesystem::path& p) {
  return std::move(open_fd(p, O_WRONLY | O_CREAT | O_TRUNC, 0600).value());
}

// Every way the copy can take: a regular file (kernel copy), a file of /proc that a kernel
// copy sees as empty, a pipe that no kernel copy reads; each must give exactly the bytes a
// read would.
TEST(CopyContents, CopiesTheRestOfEveryKindOfSource) {
  TempDir dir;
  const std::string big = pattern(3 * 1000 * 1000 + 17);
  test_support::write_file(dir / "big", big);
  test_support::write_file(dir / "empty", "");

  struct Case {
    const char* name;
    std::filesystem::path source;
    off_t skip;  // the source's position when the copy starts
    std::optional<std::uint64_t> size;  // as the caller knows it from stat, if at all
    std::string expected;
  };
  const std::string cmdline = read_file("/proc/self/cmdline").value();
  ASSERT_FALSE(cmdline.empty());
  const Case cases[] = {
      {"whole file", dir / "big", 0, std::nullopt, big},
      {"whole file, size known", dir / "big", 0, big.size(), big},
      {"from a position", dir / "big", 1000001, big.size() - 1000001, big.substr(1000001)},
      {"empty file", dir / "empty", 0, 0, ""},
      {"proc file", "/proc/self/cmdline", 0, std::nullopt, cmdline},
      {"proc file, its stat size 0", "/proc/self/cmdline", 0, 0, cmdline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = open_fd(c.source, O_RDONLY);
    ASSERT_TRUE(in);
    ASSERT_EQ(::lseek(in->get(), c.skip, SEEK_SET), c.skip);
    {
      UniqueFd out = create(dir / "out");
      ASSERT_TRUE(copy_contents(in->get(), out.get(), c.size));
    }
    EXPECT_EQ(read_file(dir / "out").value(), c.expected);
  }

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  std::thread writer([&] {
    (void)write_all(write_end.get(), big);
    write_end.reset();
  });
  {
    UniqueFd out = create(dir / "out");
    ASSERT_TRUE(copy_contents(read_end.get(), out.get()));
  }
  writer.join();
  EXPECT_EQ(read_file(dir / "out").value(), big);
}

TEST(CopyContents, ReportsTheErrorOfTheTarget) {
  TempDir dir;
  test_support::write_file(dir / "f", "data");
  auto in = open_fd(dir / "f", O_RDONLY);
  auto read_only = open_fd(dir / "f", O_RDONLY);
  ASSERT_TRUE(in && read_only);
  auto r = copy_contents(in->get(), read_only->get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), EBADF);
}

}  // namespace
}  // namespace platform
