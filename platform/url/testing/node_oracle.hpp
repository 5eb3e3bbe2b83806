// Node's `URL` class, an implementation of the WHATWG URL Standard independent of ours, run as
// one child process that answers one URL per line. A node that stops answering (it exits, a
// pipe fails, it is stopped by a signal, or, for one that hangs, no answer comes within the
// time given) is replaced by a fresh one, which is asked again; each replacement is reported on
// stderr with the input the old node was given last. A node that is only slow (a busy machine)
// is waited for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform::url::testing {

class NodeUrlOracle {
 public:
  // None, with the reason in `why_not`, when no `node` is on PATH or it cannot be started.
  // `answer_within` bounds the wait for each answer (a fresh node's start included) of a node
  // that hangs; far above what a loaded machine needs.
  static std::unique_ptr<NodeUrlOracle> start(
      std::string& why_not, std::chrono::milliseconds answer_within = std::chrono::minutes(2));
  ~NodeUrlOracle();
  NodeUrlOracle(const NodeUrlOracle&) = delete;
  NodeUrlOracle& operator=(const NodeUrlOracle&) = delete;

  struct Answer {
    bool answered = false;  // false: not even a freshly started node answered
    std::optional<std::string> href;  // none: `new URL(text)` throws
  };
  // text must be UTF-8 (node would read other bytes as U+FFFD).
  Answer parse(std::string_view text);

  // How many times a node that stopped answering was replaced.
  std::size_t restarts() const { return restarts_; }

 private:
  NodeUrlOracle(std::string node, std::chrono::milliseconds answer_within)
      : node_(std::move(node)), answer_within_(answer_within) {}
  bool launch(std::string& why_not);
  void stop();
  // Says on stderr that the node stopped and why, names `text`, and stops it.
  void report_stopped(std::string_view text, const std::string& why);
  // The answer line without its line break, or none with the reason in `why_not`.
  std::optional<std::string> ask(std::string_view text, std::string& why_not);

  std::string node_;
  std::chrono::milliseconds answer_within_;
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string pending_;  // what was read past the last answer
  std::size_t answered_ = 0;  // by the running node
  std::size_t restarts_ = 0;
};

}  // namespace platform::url::testing
