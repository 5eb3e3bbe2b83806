/*
 * Chooses the proxy for one request URL from environment variables, read through a lookup function
 * so a caller can pass its own table instead of the process environment. choose_proxy classifies
 * the URL with http_scheme, tries that scheme's lower-case then upper-case variable, falls back to
 * the all_proxy pair, and reads the no_proxy pair on its own; the one-argument form binds the
 * lookup to getenv.
 */
#include "platform/http/proxy.hpp"

#include <cstdlib>

namespace platform::http {
namespace {

// Only upper-case ASCII letters in `text` are folded, so `prefix` must already be lower case for
// the match to ignore case.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::optional<std::string> first_set(const EnvLookup& env, const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* value = env(name);
    // A variable set to the empty string is skipped, so an empty `http_proxy` falls through to
    // `HTTP_PROXY`.
    if (value && *value) return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> http_scheme(std::string_view url) {
  if (starts_with_nocase(url, "http://")) return "http";
  if (starts_with_nocase(url, "https://")) return "https";
  return std::nullopt;
}

ProxyChoice choose_proxy(std::string_view url, const EnvLookup& env) {
  ProxyChoice choice;
  std::optional<std::string> proxy;
  auto scheme = http_scheme(url);
  if (scheme == "http") proxy = first_set(env, "http_proxy", "HTTP_PROXY");
  if (scheme == "https") proxy = first_set(env, "https_proxy", "HTTPS_PROXY");
  if (!proxy) proxy = first_set(env, "all_proxy", "ALL_PROXY");
  choice.proxy = proxy.value_or("");
  choice.no_proxy = first_set(env, "no_proxy", "NO_PROXY");
  return choice;
}

ProxyChoice choose_proxy(std::string_view url) {
  return choose_proxy(url, [](const char* name) { return std::getenv(name); });
}

}  // namespace platform::http
