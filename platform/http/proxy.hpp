// The proxy of one request hop (each redirect chooses again), chosen from the environment.
// curl reads only the lower-case `http_proxy`, so the choice is made here and handed to curl
// explicitly.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

struct ProxyChoice {
  std::string proxy;                    // empty: connect directly
  std::optional<std::string> no_proxy;  // hosts reached directly; none: no such list
};

// Returns the value of an environment variable, or nullptr when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

// http: `http_proxy` else `HTTP_PROXY`; https: `https_proxy` else `HTTPS_PROXY`; then
// `all_proxy` else `ALL_PROXY`. `no_proxy` else `NO_PROXY`. An empty value counts as unset.
ProxyChoice choose_proxy(std::string_view url, const EnvLookup& env);

// The process environment.
ProxyChoice choose_proxy(std::string_view url);

// "http" or "https" when `url` begins with that scheme and "://" (in any letter case).
std::optional<std::string> http_scheme(std::string_view url);

}  // namespace platform::http
