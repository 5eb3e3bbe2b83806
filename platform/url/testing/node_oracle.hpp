// Node's `URL` class, an implementation of the WHATWG URL Standard independent of ours, run as
// one child process that answers one URL per line.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::url::testing {

class NodeUrlOracle {
 public:
  // None, with the reason in `why_not`, when no `node` is on PATH.
  static std::unique_ptr<NodeUrlOracle> start(std::string& why_not);
  ~NodeUrlOracle();
  NodeUrlOracle(const NodeUrlOracle&) = delete;
  NodeUrlOracle& operator=(const NodeUrlOracle&) = delete;

  struct Answer {
    bool answered = false;            // false: node is gone
    std::optional<std::string> href;  // none: `new URL(text)` throws
  };
  // text must be UTF-8 (node would read other bytes as U+FFFD).
  Answer parse(std::string_view text);

 private:
  NodeUrlOracle(int pid, std::FILE* to, std::FILE* from) : pid_(pid), to_(to), from_(from) {}
  int pid_;
  std::FILE* to_;
  std::FILE* from_;
};

}  // namespace platform::url::testing
