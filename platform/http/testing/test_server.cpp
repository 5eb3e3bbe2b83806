/*
 * Runs the Python test server as a child process and talks to it only through one pipe and a few
 * files. The constructor makes a private directory beside the served root and forks. The child is
 * exec'd with paths for its access log, routes file and peak counter, and the constructor then
 * blocks until it writes its port line on stdout. The destructor kills and reaps it. The query
 * methods read those files back, so their answers hold whatever the child has written so far.
 */
#include "platform/http/testing/test_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/temp_dir.hpp"

namespace http_testing {
namespace {

// Accumulates partial reads until a newline arrives; any bytes after the newline stay in the
// returned string.
std::string read_port_line(int fd) {
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // Making the throw-away CA takes a moment, and a loaded machine may take many.
    if (::poll(&p, 1, 60000) <= 0) throw std::runtime_error("test server did not start");
    char buf[128];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("test server exited before listening");
    line.append(buf, static_cast<std::size_t>(n));
  }
  return line;
}

}  // namespace

TestServer::TestServer(ServerConfig config) : config_(std::move(config)) {
  static std::atomic<int> counter{0};
  // The static counter gives each server in the process its own directory, such as `.server0` and
  // then `.server1` beside the same root.
  dir_ = config_.root.parent_path() / (".server" + std::to_string(counter++));
  std::filesystem::create_directories(dir_);
  std::filesystem::create_directories(config_.root);
  std::vector<std::string> args{TEP_PYTHON,
                                TEP_HTTP_TEST_SERVER,
                                "--root",
                                config_.root.string(),
                                "--log",
                                (dir_ / "access.log").string(),
                                "--routes",
                                (dir_ / "routes.json").string(),
                                "--peak",
                                (dir_ / "peak").string()};
  if (config_.tls)
    args.insert(args.end(), {"--tls", (config_.root.parent_path() / "pki").string()});
  if (config_.proxy) args.push_back("--proxy");

  int fds[2];
  // O_CLOEXEC keeps the pipe ends from staying open across exec; dup2 gives fd 1 no such flag, so
  // the child's stdout is still the write end.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The server must not send through a proxy of the test's environment.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY"})
      ::unsetenv(v);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string line;
  try {
    line = read_port_line(fds[0]);
  } catch (...) {
    ::close(fds[0]);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw;
  }
  ::close(fds[0]);
  // The port is the number after the first space of the line; for a line "<word> 8123\n", stoi
  // reads 8123 and stops at the newline.
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(line.find(' ') + 1)));
}

TestServer::~TestServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string TestServer::url(const std::string& path) const {
  return std::string(config_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         path;
}

std::string TestServer::ca_pem() const {
  return test_support::read_file(config_.root.parent_path() / "pki" / "ca.pem");
}

void TestServer::set_routes(const std::string& json) const {
  // Replaced whole, so the server never reads half a file.
  test_support::write_file(dir_ / "routes.json.tmp", json);
  std::filesystem::rename(dir_ / "routes.json.tmp", dir_ / "routes.json");
}

std::vector<std::string> TestServer::requests() const {
  std::ifstream in(dir_ / "access.log");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A blank log line yields an empty target, so there is still one entry per line of requests().
std::vector<std::string> TestServer::targets() const {
  std::vector<std::string> out;
  for (const std::string& line : requests()) {
    std::istringstream words(line);
    std::string method, target;
    words >> method >> target;
    out.push_back(target);
  }
  return out;
}

// Gives 0 while the peak file is missing or empty, because the failed extraction leaves `peak` at
// 0.
int TestServer::peak_in_flight() const {
  std::ifstream in(dir_ / "peak");
  int peak = 0;
  in >> peak;
  return peak;
}

// Truncates the log, so later requests() calls list only the requests made after this call.
void TestServer::clear_log() const { test_support::write_file(dir_ / "access.log", ""); }

}  // namespace http_testing
