// A test HTTP(S) server or forward proxy on 127.0.0.1 (http_test_server.py), started for one
// test and stopped with it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace http_testing {

struct ServerConfig {
  std::filesystem::path root;  // the files served; the log and routes files live beside it
  bool tls = false;            // HTTPS with a throw-away CA made in `root`/../pki
  bool proxy = false;          // a logging forward proxy
};

class TestServer {
 public:
  explicit TestServer(ServerConfig config);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https) followed by `path`.
  std::string url(const std::string& path = "") const;
  // The PEM of the throw-away CA (TLS servers only).
  std::string ca_pem() const;
  // JSON object mapping paths to behaviours (see http_test_server.py).
  void set_routes(const std::string& json) const;
  // One "METHOD TARGET ua=..." line per request received so far.
  std::vector<std::string> requests() const;
  // Only the targets of the requests.
  std::vector<std::string> targets() const;
  void clear_log() const;
  // The largest number of requests the server was answering at once so far.
  int peak_in_flight() const;

 private:
  ServerConfig config_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace http_testing
