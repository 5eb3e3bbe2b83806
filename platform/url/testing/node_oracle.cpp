#include "platform/url/testing/node_oracle.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace platform::url::testing {

namespace {

// Each line is the input in hex (so line breaks and NULs travel); each answer is
// "OK <href>" or "FAIL". A serialized URL holds no line break.
constexpr const char* kScript = R"(
const rl = require('readline').createInterface({ input: process.stdin });
rl.on('line', (line) => {
  let out;
  try { out = 'OK ' + new URL(Buffer.from(line, 'hex').toString('utf8')).href; }
  catch (e) { out = 'FAIL'; }
  process.stdout.write(out + '\n');
});
)";

std::optional<std::string> find_node() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    std::size_t colon = dirs.find(':');
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    dirs = colon == dirs.npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<NodeUrlOracle> NodeUrlOracle::start(std::string& why_not) {
  auto node = find_node();
  if (!node) {
    why_not =
        "no `node` on PATH (Debian's nodejs package): the comparison with an independent "
        "URL parser is skipped";
    return nullptr;
  }
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    why_not = "cannot make pipes for node";
    return nullptr;
  }
  // A node that dies must not kill the caller on its next write.
  ::signal(SIGPIPE, SIG_IGN);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execl(node->c_str(), "node", "-e", kScript, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    why_not = "cannot start node";
    return nullptr;
  }
  return std::unique_ptr<NodeUrlOracle>(
      new NodeUrlOracle(pid, ::fdopen(in[1], "w"), ::fdopen(out[0], "r")));
}

NodeUrlOracle::~NodeUrlOracle() {
  std::fclose(to_);
  std::fclose(from_);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

NodeUrlOracle::Answer NodeUrlOracle::parse(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string line;
  for (unsigned char c : text) {
    line.push_back(kHex[c >> 4]);
    line.push_back(kHex[c & 0xf]);
  }
  line.push_back('\n');
  if (std::fwrite(line.data(), 1, line.size(), to_) != line.size() || std::fflush(to_) != 0)
    return {};
  char* answer = nullptr;
  std::size_t capacity = 0;
  ssize_t n = ::getline(&answer, &capacity, from_);
  std::string got = n > 0 ? std::string(answer, static_cast<std::size_t>(n)) : std::string();
  std::free(answer);
  if (!got.ends_with('\n')) return {};
  got.pop_back();
  if (got == "FAIL") return {true, std::nullopt};
  if (!got.starts_with("OK ")) return {};
  return {true, got.substr(3)};
}

}  // namespace platform::url::testing
