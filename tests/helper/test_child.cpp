// tep-test-child: a child process whose behaviour the tests choose through its arguments.
// The actions run in the order given; after the last one the program exits with status 0.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Printed for --help, and appended to the message for an unknown action or a missing argument.
constexpr const char* kUsage =
    "usage: tep-test-child ACTION...\n"
    "Runs the actions in order, then exits with status 0.\n"
    "TEXT arguments understand the escapes \\n \\r \\t \\e (ESC) \\\\ and \\xHH.\n"
    "  out TEXT              write TEXT and a line end to stdout\n"
    "  err TEXT              write TEXT and a line end to stderr\n"
    "  out-raw TEXT          write TEXT to stdout (no line end added)\n"
    "  err-raw TEXT          write TEXT to stderr (no line end added)\n"
    "  out-repeat N TEXT     write TEXT N times to stdout\n"
    "  err-repeat N TEXT     write TEXT N times to stderr\n"
    "  env NAME              print NAME=value, or 'NAME unset', on stdout\n"
    "  cwd                   print the working directory on stdout\n"
    "  fds                   print the open descriptors on stdout ('fds: 0 1 2')\n"
    "  signals               print the blocked signals and SIGPIPE's disposition on stdout\n"
    "                        ('mask: 2 15' or 'mask: none', then 'sigpipe: "
    "default|ignore|handler')\n"
    "  cat                   copy stdin to stdout until its end\n"
    "  close FD              close descriptor FD\n"
    "  pid-file PATH         write the process id to PATH (complete when the file appears)\n"
    "  wait-file PATH        wait until PATH exists (exit 124 after 60 seconds without it)\n"
    "  sleep MS              sleep MS milliseconds\n"
    "  ignore SIG            ignore signal SIG (a number or a name: TERM, SIGTERM, 15)\n"
    "  kill SIG              send SIG to itself\n"
    "  exit N                exit at once with status N\n";

// Uses a raw write and _Exit, so no destructors or stdio flushes run; 125 keeps it apart from
// wait-file's 124.
[[noreturn]] void die(const std::string& why) {
  std::string msg = "tep-test-child: " + why + "\n";
  (void)!::write(2, msg.data(), msg.size());
  std::_Exit(125);
}

void write_all(int fd, std::string_view data) {
  // Loops over short writes and retries EINTR; any other error ends the process through die.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die(std::string("write failed: ") + std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'e':
        out.push_back('\x1b');
        break;
      case 'x': {
        // Two hex digits must follow: "\x41" gives 'A' and i moves past both, while "\x4" at the
        // end or "\x4g" dies.
        if (i + 2 >= s.size()) die("bad \\x escape");
        std::string hex(s.substr(i + 1, 2));
        char* end = nullptr;
        long v = std::strtol(hex.c_str(), &end, 16);
        if (hex.size() != 2 || *end) die("bad \\x escape");
        out.push_back(static_cast<char>(v));
        i += 2;
        break;
      }
      default:
        out.push_back(c);
    }
  }
  return out;
}

long number(const char* s) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  // The whole string must parse; errno catches overflow, and an empty string fails with end == s.
  if (errno || end == s || *end) die(std::string("not a number: ") + s);
  return v;
}

int signal_number(std::string_view s) {
  // Only a string starting with a digit is read as a number, so a leading sign is looked up as a
  // name and rejected.
  if (!s.empty() && s[0] >= '0' && s[0] <= '9') return static_cast<int>(number(s.data()));
  // "SIGTERM" and "TERM" both become "TERM" and match sigabbrev_np(15). Names are case-sensitive.
  if (s.starts_with("SIG")) s.remove_prefix(3);
  for (int sig = 1; sig < NSIG; ++sig) {
    const char* abbrev = sigabbrev_np(sig);
    if (abbrev && s == abbrev) return sig;
  }
  die("unknown signal: " + std::string(s));
}

void print_fds() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) die("cannot list /proc/self/fd");
  std::vector<long> fds;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    long fd = number(e->d_name);
    // The descriptor opendir holds is left out, along with "." and "..". The list keeps readdir's
    // order and is not sorted.
    if (fd != dirfd(d)) fds.push_back(fd);
  }
  closedir(d);
  std::string line = "fds:";
  for (long fd : fds) line += " " + std::to_string(fd);
  write_all(1, line + "\n");
}

void print_signals() {
  sigset_t mask;
  // A null new set only queries the mask, for example "mask: 2 15" when SIGINT and SIGTERM are
  // blocked.
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  std::string line = "mask:";
  bool any = false;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&mask, sig) == 1) {
      line += " " + std::to_string(sig);
      any = true;
    }
  }
  if (!any) line += " none";
  struct sigaction sa {};
  sigaction(SIGPIPE, nullptr, &sa);
  // Any installed function counts as "handler".
  const char* pipe = sa.sa_handler == SIG_DFL   ? "default"
                     : sa.sa_handler == SIG_IGN ? "ignore"
                                                : "handler";
  write_all(1, line + "\nsigpipe: " + pipe + "\n");
}

void write_pid_file(const std::string& path) {
  // Written under a temporary name and renamed, so a reader never sees a partial number.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot create " + tmp);
  write_all(fd, std::to_string(getpid()) + "\n");
  ::close(fd);
  // If the rename fails, the .tmp file is left behind and the process exits 125.
  if (::rename(tmp.c_str(), path.c_str()) != 0) die("cannot rename " + tmp);
}

void sleep_ms(long ms) {
  // For example, 1500 ms gives {1 s, 500000000 ns}. nanosleep writes the time still left into ts,
  // so a retry after EINTR sleeps only the remainder.
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void wait_file(const std::string& path) {
  // Generous: a loaded machine may take seconds to run the test that makes the file.
  for (int i = 0; i < 6000; ++i) {
    if (::access(path.c_str(), F_OK) == 0) return;
    sleep_ms(10);
  }
  write_all(2, "tep-test-child: " + path + " did not appear\n");
  std::_Exit(124);
}

void copy_stdin() {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The end of input and any read error other than EINTR both stop the copy without a message.
    if (n <= 0) return;
    write_all(1, std::string_view(buf, static_cast<size_t>(n)));
  }
}

void print_env(const char* name) {
  const char* v = std::getenv(name);
  write_all(1, v ? std::string(name) + "=" + v + "\n" : std::string(name) + " unset\n");
}

void print_cwd() {
  char buf[PATH_MAX];
  // A working directory longer than PATH_MAX makes getcwd fail, and the process dies.
  if (!getcwd(buf, sizeof buf)) die("getcwd failed");
  write_all(1, std::string(buf) + "\n");
}

void repeat(int fd, long n, const std::string& text) {
  // Written in large blocks so that megabytes go out quickly.
  std::string block;
  // A block holds up to 64 KiB of whole copies. For "abc" that is 21845 copies, so n = 100000
  // takes five writes. Text over 65536 bytes gives one copy per write; empty text, or n of zero or
  // less, writes nothing.
  long per_block = text.empty() ? 0 : std::max<long>(1, 65536 / static_cast<long>(text.size()));
  for (long i = 0; i < per_block && i < n; ++i) block += text;
  for (long done = 0; done < n && per_block > 0;) {
    long k = std::min(per_block, n - done);
    write_all(fd, std::string_view(block).substr(0, static_cast<size_t>(k) * text.size()));
    done += k;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  // Help is recognised only as the first argument.
  if (!a.empty() && (a[0] == "--help" || a[0] == "-h")) {
    write_all(1, kUsage);
    return 0;
  }
  auto need = [&](size_t i, size_t n) {
    // The action at i needs n arguments after it: "out" as the last word has i + 1 == size and
    // dies.
    if (i + n >= a.size()) die("missing argument for " + a[i] + "\n" + kUsage);
  };
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& act = a[i];
    if (act == "out" || act == "err") {
      need(i, 1);
      write_all(act == "out" ? 1 : 2, unescape(a[++i]) + "\n");
    } else if (act == "out-raw" || act == "err-raw") {
      need(i, 1);
      write_all(act == "out-raw" ? 1 : 2, unescape(a[++i]));
    } else if (act == "out-repeat" || act == "err-repeat") {
      need(i, 2);
      long n = number(a[i + 1].c_str());
      repeat(act == "out-repeat" ? 1 : 2, n, unescape(a[i + 2]));
      // Skips the N and TEXT that were just consumed.
      i += 2;
    } else if (act == "env") {
      need(i, 1);
      print_env(a[++i].c_str());
    } else if (act == "cwd") {
      print_cwd();
    } else if (act == "fds") {
      print_fds();
    } else if (act == "signals") {
      print_signals();
    } else if (act == "cat") {
      copy_stdin();
    } else if (act == "close") {
      need(i, 1);
      ::close(static_cast<int>(number(a[++i].c_str())));
    } else if (act == "pid-file") {
      need(i, 1);
      write_pid_file(a[++i]);
    } else if (act == "wait-file") {
      need(i, 1);
      wait_file(a[++i]);
    } else if (act == "sleep") {
      need(i, 1);
      sleep_ms(number(a[++i].c_str()));
    } else if (act == "ignore") {
      need(i, 1);
      signal(signal_number(a[++i]), SIG_IGN);
    } else if (act == "kill") {
      need(i, 1);
      ::kill(getpid(), signal_number(a[++i]));
    } else if (act == "exit") {
      need(i, 1);
      // Stops at once and skips the remaining actions. All output went through write(2), so _Exit
      // loses no buffered text.
      std::_Exit(static_cast<int>(number(a[++i].c_str())));
    } else {
      die("unknown action: " + act + "\n" + kUsage);
    }
  }
  return 0;
}
