#include "platform/url/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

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

bool is_blank(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// A stretch of the input that the parser collects (an authority, a host) before it reads it: the
// characters it takes are always adjacent, so the stretch is known by where it begins and ends.
struct Span {
  std::ptrdiff_t begin = 0;
  std::ptrdiff_t end = 0;

  bool empty() const { return begin == end; }
  void take(std::ptrdiff_t at, std::ptrdiff_t length) {
    if (empty()) begin = at;
    end = at + length;
  }
  void clear() { begin = end = 0; }
};

// The basic URL parser without a base URL and without a state override. It walks the UTF-8
// bytes and decodes each code point where it stands: a long input costs no wider copy of it.
// Each part is written once, where it stays: the path's segments go straight into the path,
// and a part that percent-encoding may widen is given its room before its first byte, since a
// long one grown piece by piece would take up to three times its size while it moves.
class Parser {
 public:
  // input: valid UTF-8 without blanks at its ends, tabs or line breaks.
  explicit Parser(std::string_view input)
      : input_(input), size_(static_cast<std::ptrdiff_t>(input.size())) {}
  // Past a non-special scheme and its "//": the input is what follows them.
  Parser(std::string_view scheme, std::string_view input) : Parser(input) {
    url_.scheme = scheme;
    state_ = State::Authority;
  }

  std::expected<Url, std::string> run() {
    for (;;) {
      if (!step()) return std::unexpected(std::move(error_));
      if (p_ >= size_) break;
      advance();
    }
    return std::move(url_);
  }

 private:
  // The code point at byte i, or kEof outside the input.
  char32_t at(std::ptrdiff_t i) const {
    if (i < 0 || i >= size_) return kEof;
    return decode_utf8_at(input_, static_cast<std::size_t>(i))->code_point;
  }
  char32_t c() const { return at(p_); }
  char32_t next() const { return at(p_ + length_at(p_)); }
  std::ptrdiff_t length_at(std::ptrdiff_t i) const {
    return i >= 0 && i < size_ ? static_cast<std::ptrdiff_t>(
                                     decode_utf8_at(input_, static_cast<std::size_t>(i))->length)
                               : 1;
  }
  // To the next code point, and back to the one before (from the first, to before the input).
  void advance() { p_ += length_at(p_); }
  void back() {
    if (p_ <= 0) {
      p_ = -1;
      return;
    }
    --p_;
    while (p_ > 0 && (static_cast<unsigned char>(input_[p_]) & 0xc0) == 0x80) --p_;
  }
  void take(Span& span) const { span.take(p_, length_at(p_)); }
  std::string_view text(const Span& span) const {
    return input_.substr(static_cast<std::size_t>(span.begin),
                         static_cast<std::size_t>(span.end - span.begin));
  }
  // The size of the input from byte `from` on, percent-encoded with `set`, up to the first code
  // point for which `stop` holds.
  template <class Stop>
  std::size_t encoded_size_from(std::ptrdiff_t from, EncodeSet set, Stop stop) const {
    std::size_t size = 0;
    for (std::ptrdiff_t i = from; i < size_; i += length_at(i)) {
      const char32_t ch = at(i);
      if (stop(ch)) break;
      size += encoded_size(ch, set);
    }
    return size;
  }
  static bool never(char32_t) { return false; }

  // The query or the fragment, which starts after the '?' or '#' at the current byte.
  void begin_query() {
    url_.query.emplace();
    url_.query->reserve(encoded_size_from(p_ + 1,
                                          special_ ? EncodeSet::SpecialQuery : EncodeSet::Query,
                                          [](char32_t ch) { return ch == '#'; }));
    state_ = State::Query;
  }
  void begin_fragment() {
    url_.fragment.emplace();
    url_.fragment->reserve(encoded_size_from(p_ + 1, EncodeSet::Fragment, never));
    state_ = State::Fragment;
  }

  // Room for the credentials of the authority that starts at byte `from`: all that stands
  // before its last '@', with "%40" for each earlier one.
  void reserve_credentials(std::ptrdiff_t from) {
    std::size_t size[2] = {}, kept[2] = {};
    bool password = false, at_sign = false, side = false;
    for (std::ptrdiff_t i = from; !ends_authority(at(i)); i += length_at(i)) {
      const char32_t ch = at(i);
      if (ch == '@') {
        if (at_sign) size[side] += 3;
        at_sign = true;
        side = password;
        kept[0] = size[0];
        kept[1] = size[1];
      } else if (ch == ':' && !password) {
        password = true;
      } else {
        size[password] += encoded_size(ch, EncodeSet::Userinfo);
      }
    }
    url_.username.reserve(kept[0]);
    url_.password.reserve(kept[1]);
  }

  // A segment of the path starts: its slash is written, and the path gets the room of all that
  // is left of it the first time.
  void open_segment() {
    if (!path_reserved_) {
      path_reserved_ = true;
      url_.path.reserve(url_.path.size() + 1 +
                        encoded_size_from(p_, EncodeSet::Path,
                                          [](char32_t ch) { return ch == '?' || ch == '#'; }));
    }
    url_.path += '/';
    segment_begin_ = url_.path.size();
    segment_open_ = true;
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
        if (c() != '/') back();
        return true;
      case State::SpecialAuthoritySlashes:
        state_ = State::SpecialAuthorityIgnoreSlashes;
        if (c() == '/' && next() == '/')
          advance();
        else
          back();
        return true;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c() != '/' && c() != '\\') state_ = State::Authority, back();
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
        if (state_ == State::Path) back();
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
    url_.scheme.push_back(static_cast<char>(lower(c())));
    state_ = State::Scheme;
    return true;
  }

  bool scheme() {
    const char32_t ch = c();
    if (is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.') {
      url_.scheme.push_back(static_cast<char>(lower(ch)));
      return true;
    }
    if (ch != ':') return fail("relative URL without a base");
    special_ = is_special_scheme(url_.scheme);
    if (url_.scheme == "file") {
      state_ = State::File;
    } else if (special_) {
      state_ = State::SpecialAuthoritySlashes;
    } else if (next() == '/') {
      state_ = State::PathOrAuthority;
      advance();
    } else {
      url_.opaque_path = true;
      url_.path.reserve(encoded_size_from(p_ + 1, EncodeSet::C0Control,
                                          [](char32_t c) { return c == '?' || c == '#'; }));
      state_ = State::OpaquePath;
    }
    return true;
  }

  bool authority() {
    const char32_t ch = c();
    if (ch == '@') {
      if (!at_sign_seen_) reserve_credentials(buffer_.empty() ? p_ : buffer_.begin);
      // An earlier '@' belongs to the credentials.
      if (at_sign_seen_) (password_token_seen_ ? url_.password : url_.username) += "%40";
      at_sign_seen_ = true;
      const std::string_view credentials = text(buffer_);
      for (std::size_t i = 0; i < credentials.size();) {
        const auto [b, length] = *decode_utf8_at(credentials, i);
        i += length;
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
      // The host is read again from the start of what was taken.
      if (!buffer_.empty()) p_ = buffer_.begin;
      back();
      buffer_.clear();
      state_ = State::Host;
    } else {
      take(buffer_);
    }
    return true;
  }

  bool set_host(bool opaque) {
    auto host = parse_host(text(buffer_), opaque);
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
      back();
      if (special_ && buffer_.empty()) return fail("missing host");
      state_ = State::PathStart;
      return set_host(!special_);
    }
    if (ch == '[') inside_brackets_ = true;
    if (ch == ']') inside_brackets_ = false;
    take(buffer_);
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
    back();
    return true;
  }

  bool file() {
    url_.host = "";
    if (c() == '/' || c() == '\\') {
      state_ = State::FileSlash;
    } else {
      state_ = State::Path;
      back();
    }
    return true;
  }

  bool file_host() {
    const char32_t ch = c();
    if (!(ch == kEof || ch == '/' || ch == '\\' || ch == '?' || ch == '#')) {
      take(buffer_);
      return true;
    }
    back();
    if (const std::string_view host = text(buffer_); is_windows_drive_letter(host)) {
      // The drive letter starts the path: "file://C:/x" is "file:///C:/x".
      open_segment();
      url_.path += host;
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
      if (ch != '/' && ch != '\\') back();
    } else if (ch == '?') {
      begin_query();
    } else if (ch == '#') {
      begin_fragment();
    } else if (ch != kEof) {
      state_ = State::Path;
      if (ch != '/') back();
    }
    return true;
  }

  // The last segment goes (a segment never holds a slash), but not a drive letter alone.
  void shorten_path() {
    std::string& path = url_.path;
    if (url_.scheme == "file" && path.size() == 3 &&
        is_alpha(static_cast<unsigned char>(path[1])) && path[2] == ':')
      return;
    if (!path.empty()) path.resize(path.rfind('/'));
  }

  bool path() {
    const char32_t ch = c();
    std::string& path = url_.path;
    if (!segment_open_) open_segment();
    if (!(ch == kEof || is_slash(ch) || ch == '?' || ch == '#')) {
      percent_encode(ch, EncodeSet::Path, path);
      return true;
    }
    segment_open_ = false;
    const std::string_view segment = std::string_view(path).substr(segment_begin_);
    if (is_double_dot(segment)) {
      path.resize(segment_begin_ - 1);
      shorten_path();
      if (!is_slash(ch)) path += '/';
    } else if (is_single_dot(segment)) {
      path.resize(segment_begin_ - 1);
      if (!is_slash(ch)) path += '/';
    } else if (url_.scheme == "file" && segment_begin_ == 1 && is_windows_drive_letter(segment)) {
      path[2] = ':';
    }
    if (ch == '?') begin_query();
    if (ch == '#') begin_fragment();
    return true;
  }

  bool opaque_path() {
    const char32_t ch = c();
    if (ch == '?') {
      begin_query();
    } else if (ch == '#') {
      begin_fragment();
    } else if (ch != kEof) {
      percent_encode(ch, EncodeSet::C0Control, url_.path);
    }
    return true;
  }

  bool query() {
    const char32_t ch = c();
    if (ch == '#') {
      begin_fragment();
    } else if (ch != kEof) {
      percent_encode(ch, special_ ? EncodeSet::SpecialQuery : EncodeSet::Query, *url_.query);
    }
    return true;
  }

  std::string_view input_;
  std::ptrdiff_t size_;
  std::ptrdiff_t p_ = 0;
  State state_ = State::SchemeStart;
  Url url_;
  Span buffer_;
  // The segment being read: it starts at this byte of the path, after its slash.
  std::size_t segment_begin_ = 0;
  bool segment_open_ = false;
  bool path_reserved_ = false;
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

namespace {

// Parses `text` less its tabs and line breaks (a copy only when there is one).
template <class... Scheme>
std::expected<Url, std::string> parse_kept(std::string_view text, Scheme... scheme) {
  if (std::ranges::none_of(text, is_tab_or_newline)) return Parser(scheme..., text).run();
  std::string kept;
  kept.reserve(text.size());
  for (char ch : text)
    if (!is_tab_or_newline(ch)) kept.push_back(ch);
  return Parser(scheme..., kept).run();
}

}  // namespace

std::expected<Url, std::string> parse_absolute(std::string_view text) {
  if (!is_valid_utf8(text)) return std::unexpected(std::string("not valid UTF-8"));
  // Leading and trailing C0 controls and spaces go, and every tab and line break.
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return parse_kept(text);
}

std::expected<Url, std::string> parse_with_authority(std::string_view scheme,
                                                     std::string_view rest) {
  if (!is_valid_utf8(rest)) return std::unexpected(std::string("not valid UTF-8"));
  while (!rest.empty() && is_blank(rest.back())) rest.remove_suffix(1);
  return parse_kept(rest, scheme);
}

void Url::serialize(const std::function<void(std::string_view)>& piece) const {
  piece(scheme);
  piece(":");
  if (host) {
    piece("//");
    if (!username.empty() || !password.empty()) {
      piece(username);
      if (!password.empty()) piece(":"), piece(password);
      piece("@");
    }
    piece(*host);
    if (port) piece(":"), piece(std::to_string(*port));
  } else if (!opaque_path && path.starts_with("//")) {
    // Without it the first segment would read back as a host.
    piece("/.");
  }
  piece(path);
  if (query) piece("?"), piece(*query);
  if (fragment) piece("#"), piece(*fragment);
}

std::string Url::href() const {
  // Made to its size at once: a part may be most of a long input.
  std::size_t size = 0;
  serialize([&size](std::string_view p) { size += p.size(); });
  std::string out;
  out.reserve(size);
  serialize([&out](std::string_view p) { out += p; });
  return out;
}

}  // namespace platform::url
