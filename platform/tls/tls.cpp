/*
 * Holds the TLS set-up shared by the HTTPS clients. It provides the built-in root bundle as text
 * and a one-time initialisation of OpenSSL, without its configuration file, and then of libcurl.
 * It also sets the options that pin a curl handle to the bundle.
 */
#include "platform/tls/tls.hpp"

#include <openssl/ssl.h>

#include <mutex>
#include <string>
#include <utility>

#include "platform/core/text.hpp"

namespace platform::tls {
namespace detail {
// Defined in the translation unit generated from the ca-certificates bundle.
extern const unsigned char kTrustedRootsPem[];
extern const std::size_t kTrustedRootsPemSize;
}  // namespace detail

std::string_view trusted_roots_pem() {
  return {reinterpret_cast<const char*>(detail::kTrustedRootsPem), detail::kTrustedRootsPemSize};
}

Result<void> init_once() {
  static std::once_flag once;
  static Result<void> result;
  // call_once runs the lambda once even across threads; result keeps what that run stored, or its
  // initial value when both steps succeed. If OpenSSL fails, libcurl is not initialised.
  std::call_once(once, [] {
    if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
      result = fail(MessageError("cannot initialise OpenSSL"));
      return;
    }
    // Runs after OpenSSL is set up, so curl finds OpenSSL already initialised.
    if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      result =
          fail(MessageError(strprintf("cannot initialise libcurl: %s", curl_easy_strerror(rc))));
    }
  });
  return result;
}

namespace {

Result<void> set(CURL* easy, CURLoption option, const char* name, auto value) {
  if (CURLcode rc = curl_easy_setopt(easy, option, value); rc != CURLE_OK) {
    return fail(MessageError(
        strprintf("cannot set %s on the HTTP client: %s", name, curl_easy_strerror(rc))));
  }
  return {};
}

}  // namespace

Result<void> use_trusted_roots(CURL* easy, std::string_view extra_pem) {
  std::string combined;
  curl_blob blob{};
  // With no extra certificates, the blob points at the static bundle. Otherwise the combined text
  // lives only during this call, so curl must copy it. The newline keeps the bundle's last line
  // apart from the first extra line.
  if (extra_pem.empty()) {
    // The built-in bundle lives as long as the program: no copy per handle.
    blob.data = const_cast<unsigned char*>(detail::kTrustedRootsPem);
    blob.len = detail::kTrustedRootsPemSize;
    blob.flags = CURL_BLOB_NOCOPY;
  } else {
    combined.reserve(detail::kTrustedRootsPemSize + 1 + extra_pem.size());
    combined.append(trusted_roots_pem()).append("\n").append(extra_pem);
    blob.data = combined.data();
    blob.len = combined.size();
    blob.flags = CURL_BLOB_COPY;
  }
  const std::pair<CURLoption, const char*> path_options[] = {
      {CURLOPT_CAINFO, "CAINFO"},
      {CURLOPT_CAPATH, "CAPATH"},
      {CURLOPT_PROXY_CAINFO, "PROXY_CAINFO"},
      {CURLOPT_PROXY_CAPATH, "PROXY_CAPATH"},
  };
  for (auto [option, name] : path_options) {
    // Clearing the CA file and directory options, for proxies too, leaves the blobs as the only
    // roots, even when those options were set on the handle earlier.
    if (auto r = set(easy, option, name, static_cast<const char*>(nullptr)); !r) return r;
  }
  if (auto r = set(easy, CURLOPT_CAINFO_BLOB, "CAINFO_BLOB", &blob); !r) return r;
  if (auto r = set(easy, CURLOPT_PROXY_CAINFO_BLOB, "PROXY_CAINFO_BLOB", &blob); !r) return r;
  if (auto r = set(easy, CURLOPT_SSL_VERIFYPEER, "SSL_VERIFYPEER", 1L); !r) return r;
  if (auto r = set(easy, CURLOPT_PROXY_SSL_VERIFYPEER, "PROXY_SSL_VERIFYPEER", 1L); !r) return r;
  // 2 checks the server name against the certificate. A failing option returns at once, leaving
  // the earlier options applied.
  if (auto r = set(easy, CURLOPT_SSL_VERIFYHOST, "SSL_VERIFYHOST", 2L); !r) return r;
  return set(easy, CURLOPT_PROXY_SSL_VERIFYHOST, "PROXY_SSL_VERIFYHOST", 2L);
}

}  // namespace platform::tls
