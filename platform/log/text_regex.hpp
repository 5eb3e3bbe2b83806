// The message filter's regular expression: POSIX extended syntax through regcomp/regexec, whose
// matcher does not recurse per character, so a long message cannot exhaust the stack.
#pragma once

#include <regex.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace platform::log {

class TextRegex {
 public:
  // The compiled expression, or the compiler's description of the fault.
  static std::expected<std::shared_ptr<const TextRegex>, std::string> compile(const std::string& pattern);
  ~TextRegex() { ::regfree(&re_); }
  TextRegex(const TextRegex&) = delete;
  TextRegex& operator=(const TextRegex&) = delete;

  // Whether some part of `text` matches.
  bool search(std::string_view text) const;

 private:
  TextRegex() = default;
  regex_t re_{};
};

}  // namespace platform::log
