#include "platform/url/testing/node_oracle.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"

namespace platform::url::testing {

namespace {

// Each line is the input in hex (so line breaks and NULs travel); each answer is
// "OK <href>" or "FAIL". A serialized URL holds no line break.
//
// TEP_URL_ORACLE_TEST_QUIT_AFTER=N makes node exit after N answers and
// TEP_URL_ORACLE_TEST_STOP_AFTER=N makes it stop itself (SIGSTOP) when asked once more: the
// oracle's own tests use them to stand for a node that stops.
constexpr const char* kScript = R"(
const quitAfter = process.env.TEP_URL_ORACLE_TEST_QUIT_AFTER;
const stopAfter = process.env.TEP_URL_ORACLE_TEST_STOP_AFTER;
let answered = 0;
if (quitAfter === '0') process.exit(0);
const rl = require('readline').createInterface({ input: process.stdin });
rl.on('line', (line) => {
  if (stopAfter !== undefined && answered >= Number(stopAfter)) {
    process.kill(process.pid, 'SIGSTOP');
    return;
  }
  let out;
  try { out = 'OK ' + new URL(Buffer.from(line, 'hex').toString('utf8')).href; }
  catch (e) { out = 'FAIL'; }
  process.stdout.write(out + '\n');
  if (++answered === Number(quitAfter)) process.exit(0);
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

// How often a node that has not answered yet is looked at.
constexpr std::chrono::milliseconds kLookEvery = std::chrono::milliseconds(100);

// Whether the process is stopped (by a signal or a tracer) or a zombie, from the state letter
// of /proc/<pid>/stat; false when that cannot be read.
bool has_stopped(pid_t pid) {
  const auto read = platform::read_file("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!read) return false;
  // "pid (comm) S ...": the name may hold anything, so the state follows the last ')'.
  const std::string_view stat(*read);
  const std::size_t close = stat.rfind(')');
  if (close == stat.npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state == 'T' || state == 't' || state == 'Z';
}

std::string hex(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * text.size());
  for (unsigned char c : text) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

}  // namespace

std::unique_ptr<NodeUrlOracle> NodeUrlOracle::start(std::string& why_not,
                                                    std::chrono::milliseconds answer_within) {
  auto node = find_node();
  if (!node) {
    why_not =
        "no `node` on PATH (Debian's nodejs package): the comparison with an independent "
        "URL parser is skipped";
    return nullptr;
  }
  // A node that dies must not kill the caller on its next write.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<NodeUrlOracle> oracle(new NodeUrlOracle(std::move(*node), answer_within));
  if (!oracle->launch(why_not)) return nullptr;
  return oracle;
}

bool NodeUrlOracle::launch(std::string& why_not) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    why_not = "cannot make pipes for node";
    return false;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    why_not = "cannot make pipes for node";
    return false;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execl(node_.c_str(), "node", "-e", kScript, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    why_not = "cannot start node";
    return false;
  }
  pid_ = pid;
  to_ = in[1];
  from_ = out[0];
  pending_.clear();
  answered_ = 0;
  return true;
}

void NodeUrlOracle::stop() {
  if (pid_ < 0) return;
  ::close(to_);
  ::close(from_);
  ::kill(pid_, SIGKILL);  // a node that hangs would not see its input end
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = to_ = from_ = -1;
}

NodeUrlOracle::~NodeUrlOracle() { stop(); }

std::optional<std::string> NodeUrlOracle::ask(std::string_view text, std::string& why_not) {
  std::string line = hex(text);
  line.push_back('\n');
  for (std::size_t done = 0; done < line.size();) {
    ssize_t n = ::write(to_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why_not = std::string("writing to it failed: ") + std::strerror(errno);
      return std::nullopt;
    }
    done += static_cast<std::size_t>(n);
  }
  // A slow node is waited for: on a busy machine a fresh one may take many seconds to start. A
  // node is taken for stopped by what it does (it exits, a pipe fails, it is stopped); the
  // time limit only ends the wait for one that hangs.
  const auto deadline = std::chrono::steady_clock::now() + answer_within_;
  for (;;) {
    if (std::size_t end = pending_.find('\n'); end != pending_.npos) {
      std::string answer = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return answer;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{from_, POLLIN, 0};
    const auto wait = std::min(left, kLookEvery);
    int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(wait.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      why_not = std::string("waiting for it failed: ") + std::strerror(errno);
      return std::nullopt;
    }
    if (ready == 0 && has_stopped(pid_)) {
      why_not = "it was stopped";
      return std::nullopt;
    }
    if (ready == 0 && left.count() <= 0) {
      why_not = "no answer within " + std::to_string(answer_within_.count()) + " ms";
      return std::nullopt;
    }
    if (ready == 0) continue;
    char buffer[4096];
    ssize_t n = ::read(from_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why_not = std::string("reading from it failed: ") + std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) {
      why_not = "it exited";
      return std::nullopt;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

void NodeUrlOracle::report_stopped(std::string_view text, const std::string& why) {
  std::fprintf(stderr,
               "url oracle: node stopped answering (%s) after %zu answers; the input it was given "
               "last: \"%s\" (hex %s)\n",
               why.c_str(), answered_, escape_controls(text, false).c_str(), hex(text).c_str());
  stop();
}

NodeUrlOracle::Answer NodeUrlOracle::parse(std::string_view text) {
  std::string why_not;
  std::optional<std::string> got;
  if (pid_ >= 0) {
    got = ask(text, why_not);
    if (!got) report_stopped(text, why_not);
  }
  if (!got) {
    if (!launch(why_not)) {
      std::fprintf(stderr, "url oracle: %s\n", why_not.c_str());
      return {};
    }
    ++restarts_;
    std::fprintf(stderr, "url oracle: started a new node and asked it again\n");
    got = ask(text, why_not);
    if (!got) {
      report_stopped(text, why_not);
      return {};
    }
  }
  ++answered_;
  if (*got == "FAIL") return {true, std::nullopt};
  if (!got->starts_with("OK ")) return {};
  return {true, got->substr(3)};
}

}  // namespace platform::url::testing
