// Its own test program: OpenSSL reads its configuration at most once per process, so this must
// run before anything else in the process touches OpenSSL.
#include <gtest/gtest.h>
#include <openssl/conf.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <memory>

#include "platform/tls/tls.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

int min_protocol_of_new_context() {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  return ctx ? static_cast<int>(SSL_CTX_get_min_proto_version(ctx.get())) : -1;
}

TEST(TlsInit, DeviceOpenSslConfigurationIsNotLoaded) {
  test_support::TempDir dir;
  const auto conf = dir / "openssl.cnf";
  test_support::write_file(conf,
                           "openssl_conf = init\n"
                           "[init]\nssl_conf = ssl\n"
                           "[ssl]\nsystem_default = sys\n"
                           "[sys]\nMinProtocol = TLSv1.3\n");
  ASSERT_EQ(setenv("OPENSSL_CONF", conf.c_str(), 1), 0);

  ASSERT_TRUE(platform::tls::init_once());
  ASSERT_TRUE(platform::tls::init_once());
  EXPECT_NE(min_protocol_of_new_context(), TLS1_3_VERSION);

  // The same file changes TLS once it is loaded, so the check above can fail.
  ASSERT_EQ(CONF_modules_load_file(conf.c_str(), nullptr, 0), 1);
  EXPECT_EQ(min_protocol_of_new_context(), TLS1_3_VERSION);
}

}  // namespace
