// The values of a parsed command line, read by each subcommand row's extraction into its
// record. A value that fails its check is recorded as the usage error of the parse (the first
// one wins) and the field is left empty; the caller asks for `refusal()` after the extraction.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/definition.hpp"

namespace platform::cli {

// The end of a run decided by the command line alone: help (status 0, on stdout), a usage
// error (status 2, on stderr), or the bare invocation (status 2, help on stderr).
struct Exit {
  int status = 0;
  std::string out;
  std::string err;
};

// "error: <message>", the usage line of the command, and the pointer to the help. Control
// characters of the message are shown escaped, so that an echoed value cannot rewrite the
// terminal.
Exit usage_error(std::string_view message, std::string_view usage);

// How an option is named in messages under the program's conventions.
std::string display(const Opt& o, const Conventions& c);

class Extraction {
 public:
  Extraction(const Program& program, const Command& command, std::string top_usage,
             std::string command_usage);

  // Records one value (or, for a flag, one occurrence) as typed, in command-line order.
  void add(const Opt& o, std::string value);

  // Repeats of the global options, then of the command's, its required options, the one-of
  // group and the relations, in that order.
  void check_globals();
  void check_rules();

  bool flag(const Opt& o) const { return given(o); }
  bool given(const Opt& o) const { return !values(o).empty(); }

  // Any bytes.
  std::optional<std::string> raw(const Opt& o) const;
  std::vector<std::string> raws(const Opt& o) const { return values(o); }
  std::optional<std::filesystem::path> path(const Opt& o) const;
  std::filesystem::path path_or_default(const Opt& o) const;

  // Valid UTF-8.
  std::optional<std::string> text(const Opt& o);
  std::string text_or_default(const Opt& o);
  std::vector<std::string> texts(const Opt& o);

  // A value from the given text (UTF-8) or the default text, checked by `check`, which returns
  // the value or the reason of the refusal.
  template <class Check>
  auto checked(const Opt& o, Check check)
      -> std::optional<typename decltype(check(""))::value_type> {
    if (!given(o) && o.default_text == nullptr) return std::nullopt;
    if (!given(o)) return check_one(o, o.default_text, check);
    std::string value = utf8(o, values(o).back());
    if (refusal_) return std::nullopt;
    return check_one(o, value, check);
  }

  // As `checked`, for each value of a repeated option.
  template <class Check>
  auto checked_all(const Opt& o, Check check) {
    std::vector<typename decltype(check(""))::value_type> out;
    for (const std::string& v : values(o)) {
      if (auto x = check_one(o, utf8(o, v), check)) out.push_back(*x);
    }
    return out;
  }

  // As `checked`, on the bytes as typed (a number needs no UTF-8 check of its own).
  template <class Check>
  auto checked_bytes(const Opt& o, Check check)
      -> std::optional<typename decltype(check(""))::value_type> {
    if (!given(o)) return std::nullopt;
    return check_one(o, values(o).back(), check);
  }

  // Records a usage error of the command unless one is recorded already.
  void refuse(std::string message) { refuse_at(false, std::move(message)); }
  void refuse_global(std::string message) { refuse_at(true, std::move(message)); }

  std::optional<Exit> refusal() const;

 private:
  const std::vector<std::string>& values(const Opt& o) const;
  std::string utf8(const Opt& o, const std::string& v);
  void refuse_at(bool global, std::string message);
  std::string shown(const Opt& o) const { return display(o, program_.conventions); }
  bool is_global(const Opt& o) const;
  void conflict(const Opt& a, const Opt& b);

  template <class Check>
  auto check_one(const Opt& o, const std::string& value, Check check)
      -> std::optional<typename decltype(check(""))::value_type> {
    auto r = check(value);
    if (r) return std::move(*r);
    refuse_at(is_global(o), "invalid value '" + value + "' for '" + shown(o) + "': " + r.error());
    return std::nullopt;
  }

  const Program& program_;
  const Command& command_;
  std::string top_usage_;
  std::string command_usage_;
  std::map<const Opt*, std::vector<std::string>> values_;
  struct Refused {
    bool global;
    std::string message;
  };
  std::optional<Refused> refusal_;
};

}  // namespace platform::cli
