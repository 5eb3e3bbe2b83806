#include "platform/log/text_regex.hpp"

namespace platform::log {

std::expected<std::shared_ptr<const TextRegex>, std::string> TextRegex::compile(
    const std::string& pattern) {
  regex_t re{};
  int rc = ::regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB);
  if (rc != 0) {
    char buf[256];
    ::regerror(rc, &re, buf, sizeof buf);
    return std::unexpected(std::string(buf));
  }
  // Only a compiled expression becomes an object, so the destructor always has one to free.
  std::shared_ptr<TextRegex> out(new TextRegex());
  out->re_ = re;
  return out;
}

bool TextRegex::search(std::string_view text) const {
  // regexec reads up to a NUL byte; REG_STARTEND takes the length instead.
  regmatch_t range{};
  range.rm_so = 0;
  range.rm_eo = static_cast<regoff_t>(text.size());
  return ::regexec(&re_, text.data() ? text.data() : "", 1, &range, REG_STARTEND) == 0;
}

}  // namespace platform::log
