/*
 * Decides whether a path relative to the union root may be shipped by several packages at once.
 * collision_allowed splits the path into components once and tests it against each entry of
 * kAllowedCollisions. The four rule kinds compare whole components, so "share/manx" does not match
 * the prefix "share/man". Any single matching rule allows the collision.
 */
#include <array>

#include "tep-nix/src/profile/union/union.hpp"

namespace tep_nix {

namespace {

using enum CollisionRuleKind;

// Files that many packages ship and that only index or describe other files: whichever package
// comes first serves them.
constexpr std::array<CollisionRule, 30> kAllowedCollisions{{
    {AnyComponent, "nix-support"},
    {PathPrefix, "share/info"},
    {PathPrefix, "share/mime"},
    {ExactPath, "share/applications/mimeinfo.cache"},
    {FileName, "icon-theme.cache"},
    {FileName, "index.theme"},
    {ExactPath, "share/glib-2.0/schemas/gschemas.compiled"},
    {PathPrefix, "var/cache/fontconfig"},
    {FileName, "fonts.dir"},
    {FileName, "fonts.scale"},
    {PathPrefix, "share/doc"},
    {PathPrefix, "share/gtk-doc"},
    {PathPrefix, "share/devhelp"},
    {PathPrefix, "share/man"},
    {PathPrefix, "share/locale"},
    {PathPrefix, "share/gettext"},
    {FileName, "perllocal.pod"},
    {FileName, ".packlist"},
    {AnyComponent, "__pycache__"},
    {PathPrefix, "share/aclocal"},
    {PathPrefix, "share/libtool"},
    {PathPrefix, "share/bash-completion"},
    {PathPrefix, "etc/bash_completion.d"},
    {PathPrefix, "share/zsh/site-functions"},
    {PathPrefix, "share/zsh/vendor-completions"},
    {PathPrefix, "share/fish/vendor_completions.d"},
    {PathPrefix, "share/fish/vendor_conf.d"},
    {PathPrefix, "share/fish/vendor_functions.d"},
    {PathPrefix, "etc/profile.d"},
    {PathPrefix, "cargo-timings"},
}};

// Splits at '/'; the relative paths of the union have no empty components.
std::vector<std::string_view> components(std::string_view s) {
  // "a/b" gives {"a", "b"}, a string without '/' gives one element, and "" gives {""}. Rule texts
  // are split the same way, so the result is never empty.
  std::vector<std::string_view> out;
  while (true) {
    std::size_t slash = s.find('/');
    out.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    s.remove_prefix(slash + 1);
  }
}

// A prefix longer than the path never matches. "share/man" matches both "share/man" itself and
// "share/man/man1/ls.1".
bool has_prefix(const std::vector<std::string_view>& rel, const std::vector<std::string_view>& p) {
  if (p.size() > rel.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i)
    if (rel[i] != p[i]) return false;
  return true;
}

bool matches(const CollisionRule& rule, const std::vector<std::string_view>& rel) {
  switch (rule.kind) {
    case ExactPath:
      // The whole path must equal the rule, component by component.
      return rel == components(rule.text);
    case FileName:
      // back() is safe because components always returns at least one element.
      return rel.back() == rule.text;
    case PathPrefix:
      return has_prefix(rel, components(rule.text));
    case AnyComponent:
      // The component may sit at any depth, e.g. "lib/python3/__pycache__/x.pyc".
      for (std::string_view c : rel)
        if (c == rule.text) return true;
      return false;
  }
  // Reached only for a kind value outside the four enumerators.
  return false;
}

}  // namespace

// Rule order does not change the answer, since the first match returns true.
bool collision_allowed(std::string_view rel) {
  auto parts = components(rel);
  for (const CollisionRule& rule : kAllowedCollisions)
    if (matches(rule, parts)) return true;
  return false;
}

}  // namespace tep_nix
