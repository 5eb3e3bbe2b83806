/*
 * Checks a profile path byte by byte for control characters. It then walks the slash-separated
 * components from after the leading slash, rejecting any "." or ".." and counting the non-empty
 * ones.
 */
#include "tep-nix/src/init/profile_path.hpp"

#include <algorithm>

namespace tep_nix {

namespace {

// C1 controls are U+0080..U+009F, written in UTF-8 as 0xC2 followed by 0x80..0x9F.
bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // The bounds test keeps a trailing 0xC2 from reading past the view; the pair 0xC3 0xA9 (é)
    // passes.
    if (c == 0xc2 && i + 1 < s.size()) {
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

bool is_dot_component(std::string_view part) { return part == "." || part == ".."; }

}  // namespace

bool is_usable_profile_path(std::string_view path) {
  if (!path.starts_with("/nix/") || has_control_character(path)) return false;
  std::size_t names = 0;
  for (std::size_t start = 1; start <= path.size();) {
    auto end = std::min(path.find('/', start), path.size());
    auto part = path.substr(start, end - start);
    if (is_dot_component(part)) return false;
    if (!part.empty()) ++names;
    start = end + 1;
  }
  // Two names means nix plus at least one more: "/nix//" counts only nix and fails, while
  // "/nix//x/" counts nix and x and passes.
  return names >= 2;
}

}  // namespace tep_nix
