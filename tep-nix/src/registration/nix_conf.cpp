/*
 * Registers a binary cache by editing nix.conf text line by line. A setting line is found by the
 * trimmed text before its first '='. The first matching line is rewritten with normalised spacing
 * and gains the value if it lacks it. For the trusted-keys setting, tokens named like the new key
 * but different from it are also dropped from every matching line. When no line matches, a new one
 * is appended. write_nix_conf_substituters checks both values, takes the edit lock, reads the
 * file, refuses text that is not UTF-8, and replaces the file only when the text changed.
 */
#include "tep-nix/src/registration/nix_conf.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"
#include "tep-nix/src/fs_sync/durable.hpp"
#include "tep-nix/src/fs_sync/edit_lock.hpp"

namespace tep_nix {

namespace {

// Covers the C0 controls below space, DEL (0x7F) and the C1 range 0x80 to 0x9F.
bool is_control(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Only a '\r' directly before '\n' is stripped. A final line without '\n' is kept, and a trailing
// '\n' adds no empty line. For example, "a\r\nb" gives "a" and "b", and empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Splits on Unicode white space, not only ASCII white space, and drops empty tokens. "a  b" gives
// "a" and "b".
std::vector<std::string> split_tokens(std::string_view s) {
  std::vector<std::string> tokens;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    // The text was checked to be valid UTF-8; a stray byte would count as one non-space.
    auto c = platform::decode_utf8_at(s, i);
    std::size_t n = c ? c->length : 1;
    if (c && platform::is_white_space(c->code_point)) {
      if (i > start) tokens.emplace_back(s.substr(start, i - start));
      start = i + n;
    }
    i += n;
  }
  if (start < s.size()) tokens.emplace_back(s.substr(start));
  return tokens;
}

// Commented-out settings never match, because their key text still includes the '#'. For example,
// "# extra-substituters = x" has the key "# extra-substituters".
bool line_has_key(std::string_view line, std::string_view key) {
  std::size_t eq = line.find('=');
  return eq != std::string_view::npos && platform::trim_ws(line.substr(0, eq)) == key;
}

// The setting line's value tokens and its trailing comment ("#..." or empty).
struct SettingLine {
  std::vector<std::string> tokens;
  std::string comment;
};

SettingLine read_setting(std::string_view line) {
  // Callers pass only lines that line_has_key accepted, so the line is known to contain '='.
  std::string_view value = line.substr(line.find('=') + 1);
  SettingLine s;
  // Everything from the first '#' in the value is kept as the comment. check_nix_conf_value
  // refuses '#' in new values, so an added token can never be cut off here.
  if (std::size_t hash = value.find('#'); hash != std::string_view::npos) {
    s.comment = std::string(value.substr(hash));
    value = value.substr(0, hash);
  }
  s.tokens = split_tokens(value);
  return s;
}

std::string render_setting(std::string_view key, const SettingLine& s) {
  std::string line = std::string(key) + " = ";
  for (std::size_t i = 0; i < s.tokens.size(); ++i) {
    if (i) line += ' ';
    line += s.tokens[i];
  }
  // With no tokens the comment follows "key = " directly. "key =# c" with one added token becomes
  // "key = v # c".
  if (!s.comment.empty()) line += (s.tokens.empty() ? "" : " ") + s.comment;
  return line;
}

// The name is the text before the first ':', or the whole token when it has none, so "cacheA" and
// "cacheA:x=" share the name "cacheA".
std::string_view key_name(std::string_view token) { return token.substr(0, token.find(':')); }

// Drops tokens named like `value` that are not exactly `value`; whether any was dropped.
bool drop_rotated_keys(SettingLine& s, std::string_view value) {
  std::string_view name = key_name(value);
  std::size_t before = s.tokens.size();
  // With value "cacheA:newkey=", the token "cacheA:oldkey=" is dropped, while "cacheA:newkey=" and
  // "cacheAB" stay.
  std::erase_if(s.tokens, [&](const std::string& t) { return key_name(t) == name && t != value; });
  return s.tokens.size() != before;
}

void apply_setting(std::vector<std::string>& lines, std::string_view key, std::string_view value,
                   bool rotate_keys) {
  bool first = true;
  for (std::string& line : lines) {
    if (!line_has_key(line, key)) continue;
    SettingLine s = read_setting(line);
    if (first) {
      if (rotate_keys) drop_rotated_keys(s, value);
      // The value is appended only when it is absent. A second run therefore produces text equal
      // to the first run's output, which lets the writer skip the write.
      if (std::find(s.tokens.begin(), s.tokens.end(), value) == s.tokens.end())
        s.tokens.emplace_back(value);
      line = render_setting(key, s);
      first = false;
      // For substituters only the first line is touched. For trusted keys the scan goes on so
      // stale keys are removed everywhere.
      if (!rotate_keys) return;  // later lines with the same key are left as they are
    } else if (drop_rotated_keys(s, value)) {
      // Later lines are re-rendered only when a token was dropped, so otherwise they keep their
      // original spacing.
      line = render_setting(key, s);
    }
  }
  // No line carried the key, so a new line is appended after every existing line.
  if (first) lines.push_back(std::string(key) + " = " + std::string(value));
}

}  // namespace

namespace {

constexpr platform::VariantRow kInvalidValue{"InvalidValue", "refusing {0} {3}: {2}",
                                             "what value reason"};

}  // namespace

// Field 3 is the debug form of the value, which the message shows quoted and escaped, so a newline
// appears as "\n" rather than breaking the message.
NixConfValueError::NixConfValueError(std::string what, std::string_view value, std::string reason)
    : VariantError(kInvalidValue, {std::move(what), platform::lossy_utf8(value), std::move(reason),
                                   platform::debug_str(platform::lossy_utf8(value))}) {}

std::expected<void, NixConfValueError> check_nix_conf_value(std::string_view what,
                                                            std::string_view value) {
  auto refuse = [&](const char* reason) {
    return std::unexpected(NixConfValueError(std::string(what), value, reason));
  };
  if (value.empty()) return refuse("it is empty");
  // Whole-string validity is checked first, so the message for invalid bytes does not depend on
  // where they occur.
  if (!platform::is_valid_utf8(value)) return refuse("it is not valid UTF-8");
  for (std::size_t i = 0; i < value.size();) {
    auto c = platform::decode_utf8_at(value, i);
    if (!c) return refuse("it is not valid UTF-8");
    if (platform::is_white_space(c->code_point) || is_control(c->code_point))
      return refuse("nix.conf values cannot hold white space or control characters");
    // read_setting would read a '#' as the start of a comment and drop the rest of the token.
    if (c->code_point == '#') return refuse("'#' would start a comment in nix.conf");
    i += c->length;
  }
  return {};
}

std::string add_nix_conf_substituter(std::string_view old_text, std::string_view cache_url,
                                     std::string_view public_key) {
  std::vector<std::string> lines;
  for (std::string_view l : split_lines(old_text)) lines.emplace_back(l);
  // Substituters are handled before trusted keys, so in a file with neither the URL line comes
  // first.
  apply_setting(lines, kSubstitutersKey, cache_url, false);
  apply_setting(lines, kTrustedKeysKey, public_key, true);
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  // The output always ends with '\n', which normalises a missing final newline.
  return text + '\n';
}

platform::Result<void> write_nix_conf_substituters(const std::filesystem::path& nix_conf,
                                                   std::string_view cache_url,
                                                   std::string_view public_key) {
  // Both values are checked before the lock is taken or the file read, so a refused value leaves
  // no effect on the file.
  if (auto ok = check_nix_conf_value("cache URL", cache_url); !ok)
    return platform::fail(std::move(ok.error()));
  if (auto ok = check_nix_conf_value("cache public key", public_key); !ok)
    return platform::fail(std::move(ok.error()));

  auto lock = EditLock::take(nix_conf);
  if (!lock) return platform::fail(std::move(lock.error()));
  std::string shown = platform::display_path(nix_conf);
  std::string old_text;
  // A missing file reads as empty text, which then gains both setting lines. Any other read
  // failure is reported as a Read error naming the displayed path.
  if (auto read = platform::read_file(nix_conf)) {
    old_text = std::move(*read);
  } else if (read.error().code() != ENOENT) {
    return platform::fail(
        RegistryWriteError(RegistryWriteError::Kind::Read, {shown}, platform::share(read.error())));
  }
  // Text that is not UTF-8 is refused and not rewritten, because tokenising assumes valid UTF-8.
  if (!platform::is_valid_utf8(old_text))
    return platform::fail(RegistryWriteError(
        RegistryWriteError::Kind::Read, {shown},
        platform::share(platform::MessageError("stream did not contain valid UTF-8"))));

  std::string new_text = add_nix_conf_substituter(old_text, cache_url, public_key);
  // When nothing changes, the file is not written, so its inode and modification time stay the
  // same.
  if (new_text != old_text) {
    auto written = write_file_atomically(nix_conf, temp_path_for(nix_conf, "conf.tmp"), new_text);
    if (!written) return platform::fail(std::move(written.error()));
  }
  lock->keep();
  return {};
}

}  // namespace tep_nix
