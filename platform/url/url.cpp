#include "platform/url/url.hpp"

#include <array>
#include <cstddef>
#include <vector>

#include "platform/core/text.hpp"
#include "platform/url/encode.hpp"
#include "platform/url/host.hpp"

namespace platform::url {

namespace {

constexpr char32_t kEof = 0xffffffff;

enum class State {
  SchemeStart,
  Scheme,
  PathOrAuthority,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
char32_t lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}

bool equals_lower(std::string_view s, std::string_view lower_text) {
  if (s.size() != lower_text.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (lower(static_cast<unsigned char>(s[i])) != static_cast<unsigned char>(lower_text[i]))
      return false;
  return true;
}

bool is_single_dot(std::string_view s) { return s == "." || equals_lower(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_lower(s, ".%2e") || equals_lower(s, "%2e.") ||
         equals_lower(s, "%2e%2e");
}

// Leading and trailing C0 controls and spaces go, and every tab and line break.
std::u32string strip_ignored(std::u32string_view in) {
  std::size_t begin = 0, end = in.size();
  while (begin < end && in[begin] <= 0x20) ++begin;
  while (end > begin && in[end - 1] <= 0x20) --end;
  std::u32string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i)
    if (in[i] != '\t' && in[i] != '\n' && in[i] != '\r') out.push_back(in[i]);
  return out;
}

// The basic URL parser without a base URL and without a state override.
class Parser {
 public:
  explicit Parser(std::u32string input) : input_(std::move(input)) {}

  std::expected<Url, std::string> run() {
    for (;;) {
      if (!step()) return std::unexpected(std::move(error_));
      if (p_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
      ++p_;
    }
    if (!url_.opaque_path)
      for (const std::string& segment : path_) url_.path += "/" + segment;
    return std::move(url_);
  }

 private:
  char32_t c() const {
    return p_ >= 0 && p_ < static_cast<std::ptrdiff_t>(input_.size()) ? input_[p_] : kEof;
  }
  char32_t next() const {
    return p_ + 1 < static_cast<std::ptrdiff_t>(input_.size()) ? input_[p_ + 1] : kEof;
  }
  bool fail(const char* reason) {
    error_ = reason;
    return false;
  }
  // The end of an authority, a host or a port.
  bool ends_authority(char32_t ch) const {
    return ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special_ && ch == '\\');
  }
  bool is_slash(char32_t ch) const { return ch == '/' || (special_ && ch == '\\'); }

  bool step() {
    switch (state_) {
      case State::SchemeStart:
        return scheme_start();
      case State::Scheme:
        return scheme();
      case State::PathOrAuthority:
        state_ = c() == '/' ? State::Authority : State::Path;
        if (c() != '/') --p_;
        return true;
      case State::SpecialAuthoritySlashes:
        state_ = State::SpecialAuthorityIgnoreSlashes;
        if (c() == '/' && next() == '/')
          ++p_;
        else
          --p_;
        return true;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c() != '/' && c() != '\\') state_ = State::Authority, --p_;
        return true;
      case State::Authority:
        return authority();
      case State::Host:
        return host();
      case State::Port:
        return port();
      case State::File:
        return file();
      case State::FileSlash:
        state_ = c() == '/' || c() == '\\' ? State::FileHost : State::Path;
        if (state_ == State::Path) --p_;
        return true;
      case State::FileHost:
        return file_host();
      case State::PathStart:
        return path_start();
      case State::Path:
        return path();
      case State::OpaquePath:
        return opaque_path();
      case State::Query:
        return query();
      case State::Fragment:
        if (c() != kEof) percent_encode(c(), EncodeSet::Fragment, *url_.fragment);
        return true;
    }
    return true;
  }

  bool scheme_start() {
    if (!is_alpha(c())) return fail("relative URL without a base");
    buffer_.push_back(lower(c()));
    state_ = State::Scheme;
    return true;
  }

  bool scheme() {
    const char32_t ch = c();
    if (is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.') {
      buffer_.push_back(lower(ch));
      return true;
    }
    if (ch != ':') return fail("relative URL without a base");
    for (char32_t s : buffer_) url_.scheme.push_back(static_cast<char>(s));
    buffer_.clear();
    special_ = is_special_scheme(url_.scheme);
    if (url_.scheme == "file") {
      state_ = State::File;
    } else if (special_) {
      state_ = State::SpecialAuthoritySlashes;
    } else if (next() == '/') {
      state_ = State::PathOrAuthority;
      ++p_;
    } else {
      url_.opaque_path = true;
      state_ = State::OpaquePath;
    }
    return true;
  }

  bool authority() {
    const char32_t ch = c();
    if (ch == '@') {
      if (at_sign_seen_) buffer_.insert(0, U"%40");
      at_sign_seen_ = true;
      for (char32_t b : buffer_) {
        if (b == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        percent_encode(b, EncodeSet::Userinfo,
                       password_token_seen_ ? url_.password : url_.username);
      }
      buffer_.clear();
    } else if (ends_authority(ch)) {
      if (at_sign_seen_ && buffer_.empty()) return fail("credentials without a host");
      p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::Host;
    } else {
      buffer_.push_back(ch);
    }
    return true;
  }

  bool set_host(bool opaque) {
    auto host = parse_host(buffer_, opaque);
    if (!host) {
      error_ = std::move(host.error());
      return false;
    }
    url_.host = std::move(*host);
    buffer_.clear();
    return true;
  }

  bool host() {
    const char32_t ch = c();
    if (ch == ':' && !inside_brackets_) {
      if (buffer_.empty()) return fail("missing host");
      state_ = State::Port;
      return set_host(!special_);
    }
    if (ends_authority(ch)) {
      --p_;
      if (special_ && buffer_.empty()) return fail("missing host");
      state_ = State::PathStart;
      return set_host(!special_);
    }
    if (ch == '[') inside_brackets_ = true;
    if (ch == ']') inside_brackets_ = false;
    buffer_.push_back(ch);
    return true;
  }

  bool port() {
    const char32_t ch = c();
    if (is_digit(ch)) {
      // Leading zeros do not count; a longer number is out of range anyway.
      if (port_value_ <= 65535) port_value_ = port_value_ * 10 + (ch - '0');
      port_digits_ = true;
      return true;
    }
    if (!ends_authority(ch)) return fail("invalid port");
    if (port_digits_) {
      if (port_value_ > 65535) return fail("port out of range");
      if (default_port(url_.scheme) != port_value_)
        url_.port = static_cast<std::uint16_t>(port_value_);
    }
    state_ = State::PathStart;
    --p_;
    return true;
  }

  bool file() {
    url_.host = "";
    if (c() == '/' || c() == '\\') {
      state_ = State::FileSlash;
    } else {
      state_ = State::Path;
      --p_;
    }
    return true;
  }

  bool file_host() {
    const char32_t ch = c();
    if (!(ch == kEof || ch == '/' || ch == '\\' || ch == '?' || ch == '#')) {
      buffer_.push_back(ch);
      return true;
    }
    --p_;
    std::string text;
    for (char32_t b : buffer_) append_utf8(b, text);
    if (is_windows_drive_letter(text)) {
      // The drive letter starts the path: "file://C:/x" is "file:///C:/x".
      segment_ = std::move(text);
      buffer_.clear();
      state_ = State::Path;
      return true;
    }
    state_ = State::PathStart;
    if (buffer_.empty()) return true;
    if (!set_host(false)) return false;
    if (url_.host == "localhost") url_.host = "";
    return true;
  }

  bool path_start() {
    const char32_t ch = c();
    if (special_) {
      state_ = State::Path;
      if (ch != '/' && ch != '\\') --p_;
    } else if (ch == '?') {
      url_.query.emplace();
      state_ = State::Query;
    } else if (ch == '#') {
      url_.fragment.emplace();
      state_ = State::Fragment;
    } else if (ch != kEof) {
      state_ = State::Path;
      if (ch != '/') --p_;
    }
    return true;
  }

  void shorten_path() {
    if (url_.scheme == "file" && path_.size() == 1 && path_[0].size() == 2 &&
        is_alpha(static_cast<unsigned char>(path_[0][0])) && path_[0][1] == ':')
      return;
    if (!path_.empty()) path_.pop_back();
  }

  bool path() {
    const char32_t ch = c();
    if (!(ch == kEof || is_slash(ch) || ch == '?' || ch == '#')) {
      percent_encode(ch, EncodeSet::Path, segment_);
      return true;
    }
    if (is_double_dot(segment_)) {
      shorten_path();
      if (!is_slash(ch)) path_.emplace_back();
    } else if (is_single_dot(segment_)) {
      if (!is_slash(ch)) path_.emplace_back();
    } else {
      if (url_.scheme == "file" && path_.empty() && is_windows_drive_letter(segment_))
        segment_[1] = ':';
      path_.push_back(segment_);
    }
    segment_.clear();
    if (ch == '?') url_.query.emplace(), state_ = State::Query;
    if (ch == '#') url_.fragment.emplace(), state_ = State::Fragment;
    return true;
  }

  bool opaque_path() {
    const char32_t ch = c();
    if (ch == '?') {
      url_.query.emplace();
      state_ = State::Query;
    } else if (ch == '#') {
      url_.fragment.emplace();
      state_ = State::Fragment;
    } else if (ch != kEof) {
      percent_encode(ch, EncodeSet::C0Control, url_.path);
    }
    return true;
  }

  bool query() {
    const char32_t ch = c();
    if (ch == '#') {
      url_.fragment.emplace();
      state_ = State::Fragment;
    } else if (ch != kEof) {
      percent_encode(ch, special_ ? EncodeSet::SpecialQuery : EncodeSet::Query, *url_.query);
    }
    return true;
  }

  std::u32string input_;
  std::ptrdiff_t p_ = 0;
  State state_ = State::SchemeStart;
  Url url_;
  std::vector<std::string> path_;
  std::u32string buffer_;
  std::string segment_;
  std::string error_;
  bool special_ = false;
  bool at_sign_seen_ = false;
  bool password_token_seen_ = false;
  bool inside_brackets_ = false;
  bool port_digits_ = false;
  std::uint32_t port_value_ = 0;
};

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  static constexpr std::array<std::string_view, 6> kSpecial = {"ftp",   "file", "http",
                                                               "https", "ws",   "wss"};
  for (std::string_view s : kSpecial)
    if (s == scheme) return true;
  return false;
}

std::expected<Url, std::string> parse_absolute(std::string_view text) {
  if (!is_valid_utf8(text)) return std::unexpected(std::string("not valid UTF-8"));
  return Parser(strip_ignored(decode_utf8(text))).run();
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.starts_with("//")) {
    // Without it the first segment would read back as a host.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

}  // namespace platform::url
