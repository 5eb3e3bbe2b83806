// Starting a child process. Every child of both programs starts here: with an empty signal
// mask, SIGPIPE at its default disposition, and no descriptor of ours besides the three
// standard ones. A program that cannot be executed is a start error, never an exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/fs/fd.hpp"
#include "platform/process/exit_status.hpp"

namespace platform {

class TreeKeeper;

// What becomes of one of the child's standard streams.
enum class Stdio { Inherit, Pipe, Null };

// A prepared command: program, arguments, environment additions, working directory.
// A program name without '/' is looked up through this process's PATH.
class Command {
 public:
  explicit Command(std::string program) : program_(std::move(program)) {}

  Command& arg(std::string a) {
    args_.push_back(std::move(a));
    return *this;
  }
  Command& args(const std::vector<std::string>& as) {
    args_.insert(args_.end(), as.begin(), as.end());
    return *this;
  }
  // Set in the child's environment on top of this process's environment (last one wins).
  Command& env(std::string name, std::string value) {
    env_.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Command& current_dir(std::filesystem::path dir) {
    cwd_ = std::move(dir);
    return *this;
  }
  // The run is abandoned when it has not ended within `limit`: the child then leads a process
  // group of its own, and the whole group is killed.
  Command& time_limit(std::chrono::milliseconds limit) {
    time_limit_ = limit;
    return *this;
  }
  // The child is killed (SIGKILL) when this process ends, killed or not: for tools whose work
  // means nothing without us. Programs that may start services to live on are left without.
  Command& end_with_parent() {
    end_with_parent_ = true;
    return *this;
  }
  // As end_with_parent, and whatever the child starts ends then too, also what it leaves
  // running and what was started in a group or session of its own: the child runs under a
  // guardian (start_child.hpp). Until the child's run is over (the Child is dropped after its
  // status was collected) a killed program takes them all along; after that, what the child
  // left running lives on.
  Command& end_tree_with_parent() {
    end_with_parent_ = true;
    end_tree_with_parent_ = true;
    return *this;
  }
  // As end_tree_with_parent, and what the child left running at the end of its run still ends
  // with this process, or when `keeper` ends it, until `keeper` lets it go. The keeper must
  // outlive the child.
  Command& end_tree_with_parent(TreeKeeper& keeper) {
    keeper_ = &keeper;
    return end_tree_with_parent();
  }

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::vector<std::pair<std::string, std::string>>& env_additions() const { return env_; }
  const std::optional<std::filesystem::path>& cwd() const { return cwd_; }
  const std::optional<std::chrono::milliseconds>& limit() const { return time_limit_; }
  bool ends_with_parent() const { return end_with_parent_; }
  bool ends_tree_with_parent() const { return end_tree_with_parent_; }
  TreeKeeper* tree_keeper() const { return keeper_; }
  // The program and its arguments as one line for messages: "nix-store --realise".
  std::string display() const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::optional<std::filesystem::path> cwd_;
  std::optional<std::chrono::milliseconds> time_limit_;
  bool end_with_parent_ = false;
  bool end_tree_with_parent_ = false;
  TreeKeeper* keeper_ = nullptr;
};

// Holds the guardians of children whose runs are over, for a piece of work that runs several
// children and whose leftovers mean nothing unless the whole work succeeds: what those
// children left running ends when the keeper is dropped or end_all() is called, and with this
// process, until let_go(). A guardian does not bear this process's name, so a kill of every
// process of that name still leaves it to end what it guards.
class TreeKeeper {
 public:
  TreeKeeper() = default;
  // Each guardian holds `held_fd` open until it ends (the children do not get it): a lock held
  // there stays held, also when this process is killed, until everything the guardians end has
  // ended. The descriptor must stay open as long as the keeper holds guardians.
  explicit TreeKeeper(int held_fd) : held_fd_(held_fd) {}
  TreeKeeper(const TreeKeeper&) = delete;
  TreeKeeper& operator=(const TreeKeeper&) = delete;
  ~TreeKeeper() { end_all(); }

  // Ends everything the kept children left running; returns once it has all ended.
  void end_all() noexcept { finish(true); }
  // What the kept children left running lives on.
  void let_go() noexcept { finish(false); }

  int held_fd() const { return held_fd_; }

 private:
  friend class Child;
  // Takes the guardian of a child whose status was collected. Should that fail (no memory),
  // what the child left running ends at once.
  void keep(pid_t guardian) noexcept;
  void finish(bool end) noexcept;

  int held_fd_ = -1;
  std::vector<pid_t> guardians_;
};

struct StdioSetup {
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
};

// A started child. Dropping a child that was not waited for kills it (SIGKILL) and reaps it
// when it is marked kill-on-drop; otherwise the child runs on. A child under a guardian is
// known by the guardian's id: its status comes from the guardian, dropping it releases the
// guardian once the status was collected, and killing it has the guardian end the child and
// everything it started.
class Child {
 public:
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // A descriptor that turns readable once the child has ended; -1 on kernels without process
  // descriptors, where try_wait must be asked again from time to time. Owned by the child.
  int exit_watch();
  // The parent's ends of the pipes asked for (invalid when not piped).
  UniqueFd& stdin_pipe() { return in_; }
  UniqueFd& stdout_pipe() { return out_; }
  UniqueFd& stderr_pipe() { return err_; }

  void set_kill_on_drop(bool kill) { kill_on_drop_ = kill; }
  // Waits for the end and reaps the child.
  Result<ExitStatus> wait();
  // Reaps the child when it has ended; nullopt while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits for the end until `deadline`; nullopt when the deadline passed first.
  Result<std::optional<ExitStatus>> wait_until(std::chrono::steady_clock::time_point deadline);
  // Sends SIGKILL to the child, or to its whole process group when it leads one; under a
  // guardian, all that the child started ends as well (no effect once the child was reaped).
  void kill();
  // Gives up ownership: the caller reaps the process itself (pid() stays readable); a guardian
  // then lives until this process ends.
  pid_t release();

 private:
  friend Result<Child> spawn(const Command&, StdioSetup);
  explicit Child(pid_t pid) : pid_(pid) {}
  // The child's status from its guardian; nullopt while it runs (only when not `block`).
  Result<std::optional<ExitStatus>> guarded_status(bool block);
  // Lets the guardian go (what the child left running lives on) and reaps it.
  void release_guardian();

  pid_t pid_;
  bool reaped_ = false;
  bool kill_on_drop_ = false;
  bool group_leader_ = false;
  UniqueFd in_, out_, err_;
  bool guarded_ = false;
  bool guardian_reaped_ = false;
  TreeKeeper* keeper_ = nullptr;  // takes the guardian once the child's status was collected
  UniqueFd guardian_status_;  // the child's raw wait status arrives here
  UniqueFd exit_watch_;
};

// Starts the command. A failure to start (missing program, not executable, bad working
// directory) is a RunError::Spawn holding the operating-system error.
Result<Child> spawn(const Command& command, StdioSetup stdio = {});

// Runs the command with inherited standard streams and waits for its end (honouring the
// command's time limit, after which the child is killed).
Result<ExitStatus> run_inherited(const Command& command);

}  // namespace platform
