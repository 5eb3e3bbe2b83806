/*
 * Parses and reads the removal list. File bytes are split into lines, each checked as UTF-8. A
 * line is split into a literal directory part and a last-component pattern, refusing paths that
 * leave the destination. The reverse direction turns a recorded relative path into a line whose
 * last name is escaped.
 */
#include "open/orv-tools/src/removal_list.hpp"

#include <fcntl.h>

#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"

namespace orv_tools {

namespace {

// The tests place a line break across this boundary.
constexpr std::size_t kReadBuffer = 8192;

// Non-UTF-8 bytes in the line are shown lossily, so the message itself stays valid text.
platform::ErrorPtr line_error(std::size_t number, std::string_view line, std::string_view why) {
  return platform::share(platform::MessageError(platform::fmt(
      "removal list line {}: '{}' {}", {std::to_string(number), platform::lossy_utf8(line), why})));
}

}  // namespace

std::expected<std::optional<RemovalLine>, platform::ErrorPtr> parse_removal_line(
    std::string_view line, std::size_t line_number) {
  // An empty line is not an error; it simply gives no rule.
  if (line.empty()) return std::nullopt;
  if (line.starts_with('/')) return std::unexpected(line_error(line_number, line, "is absolute"));
  // Per the tests, repeated slashes, "." components and a trailing slash yield no components:
  // "./etc/./x" gives etc and x.
  std::vector<std::string> comps = platform::path_components(line);
  for (const auto& c : comps)
    if (c == "..") return std::unexpected(line_error(line_number, line, "leaves the destination"));
  // Checked after "..", so "." and "./" report "names no entry".
  if (comps.empty()) return std::unexpected(line_error(line_number, line, "names no entry"));
  RemovalLine out;
  out.pattern = comps.back();
  comps.pop_back();
  for (const auto& c : comps) out.dir /= c;
  return out;
}

std::expected<std::vector<std::string>, platform::ErrorPtr> read_removal_lines(
    const std::filesystem::path& file, bool whole_lines_only) {
  auto fd = platform::open_fd(file, O_RDONLY);
  if (!fd) return platform::fail(fd.error());
  std::vector<std::string> lines;
  std::string pending;
  // Each line is checked as UTF-8 on its own, after splitting, so a multibyte character split by a
  // read boundary is still whole when checked.
  auto finish_line = [&](std::string line) -> platform::Result<void> {
    if (!platform::is_valid_utf8(line))
      return std::unexpected(
          platform::share(platform::MessageError("stream did not contain valid UTF-8")));
    lines.push_back(std::move(line));
    return {};
  };
  char buf[kReadBuffer];
  for (;;) {
    auto n = platform::read_some(fd->get(), buf);
    if (!n) return platform::fail(n.error());
    if (*n == 0) break;
    // `pending` carries an unfinished line from one read into the next.
    pending.append(buf, *n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // Drops one "\r" before the "\n". The `nl > start` test keeps an empty line from looking at
      // the previous line's last byte.
      std::size_t end = nl > start && pending[nl - 1] == '\r' ? nl - 1 : nl;
      if (auto r = finish_line(pending.substr(start, end - start)); !r)
        return std::unexpected(r.error());
    }
    // Only the unfinished tail is kept for the next read.
    pending.erase(0, start);
  }
  // A "\r" in this last, unterminated line is kept, since no "\n" follows it.
  if (!pending.empty() && !whole_lines_only) {
    if (auto r = finish_line(std::move(pending)); !r) return std::unexpected(r.error());
  }
  return lines;
}

std::optional<std::string> removal_line_refusal(const std::filesystem::path& rel) {
  const std::string& s = rel.native();
  // Checks the raw bytes of the whole relative path, directory part included.
  if (!platform::is_valid_utf8(s)) return "the name is not valid UTF-8";
  if (s.find('\n') != std::string::npos) return "the name contains a line break";
  return std::nullopt;
}

// Directory components are joined literally with "/". Only the last name goes through escape_name,
// so a directory named "d[x]" stays as it is.
std::string removal_line_for(const std::filesystem::path& rel) {
  std::vector<std::string> comps = platform::path_components(rel.native());
  // An empty path gives an empty line.
  if (comps.empty()) return {};
  std::string out;
  for (std::size_t i = 0; i + 1 < comps.size(); ++i) out += comps[i] + "/";
  return platform::lossy_utf8(out + escape_name(comps.back()));
}

}  // namespace orv_tools
