#pragma once
// TLS set-up shared by every HTTPS client of the programs.
//
// The programs trust exactly the root certificates compiled into them, and nothing on the
// device can change that: no certificate file or directory is read at run time, and OpenSSL's
// configuration file (OPENSSL_CONF, openssl.cnf) is never loaded.

#include <curl/curl.h>

#include <string_view>

#include "platform/core/error.hpp"

namespace platform::tls {

// PEM text of the built-in trusted root certificates.
std::string_view trusted_roots_pem();

// Initialises OpenSSL without its configuration file, then libcurl. Call it before the first
// curl handle is made (curl would otherwise initialise OpenSSL itself, loading the
// configuration). Later calls return the result of the first.
Result<void> init_once();

// Makes `easy` verify servers (and HTTPS proxies) against the built-in roots, plus the
// certificates of `extra_pem` when it is not empty (tests use it for a throw-away CA), and
// against nothing read from the file system.
Result<void> use_trusted_roots(CURL* easy, std::string_view extra_pem = {});

}  // namespace platform::tls
