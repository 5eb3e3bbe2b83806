/*
 * Checks that the embedded root bundle equals the build machine's bundle and parses into
 * certificates. It then runs HTTPS fetches against a loopback server whose certificate chains to a
 * throw-away CA. Each fetch case builds a TestPki, starts a OneShotServer with it, and prepares a
 * curl handle with use_trusted_roots after init_once. The fetch must succeed only when the CA is
 * passed as extra PEM; a CA placed in a file, a hashed directory and the SSL_CERT_* variables must
 * be ignored.
 */
#include "platform/tls/tls.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/temp_dir.hpp"

namespace {

using platform::tls::trusted_roots_pem;
using platform::tls::use_trusted_roots;

// Wraps a free function as a stateless deleter type, so the unique_ptr aliases below carry no
// function pointer.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;
using CurlPtr = std::unique_ptr<CURL, Deleter<CURL, curl_easy_cleanup>>;

TEST(TrustedRoots, EmbeddedBundleIsTheBuildMachinesBundleAndParses) {
  // TEP_CA_BUNDLE names the bundle file; the embedded text must match it byte for byte.
  EXPECT_EQ(trusted_roots_pem(), test_support::read_file(TEP_CA_BUNDLE));

  BioPtr bio(BIO_new_mem_buf(trusted_roots_pem().data(),
                             static_cast<int>(trusted_roots_pem().size())));
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
  ASSERT_NE(infos, nullptr);
  int certs = 0;
  // Counts only the entries that hold a certificate; other PEM blocks in the stack are not
  // counted.
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) certs += sk_X509_INFO_value(infos, i)->x509 != nullptr;
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  EXPECT_GT(certs, 100);
}

// A throw-away CA and a certificate for 127.0.0.1 signed by it.
struct TestPki {
  // Members are initialised in declaration order: both keys first, then the CA, then the server
  // certificate signed with the CA's key.
  KeyPtr ca_key{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
  KeyPtr server_key{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
  CertPtr ca = make_cert(ca_key.get(), nullptr, ca_key.get(), "tls test CA", 1);
  CertPtr server = make_cert(server_key.get(), ca.get(), ca_key.get(), "127.0.0.1", 2);

  std::string ca_pem() const {
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), ca.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  }

  static CertPtr make_cert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* cn,
                           long serial) {
    CertPtr cert(X509_new());
    X509* x = cert.get();
    // 2 means X.509 version 3, which the extensions added below need.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // Valid from one hour before now until one day after.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // With no issuer the certificate is self-signed: its issuer name is its own subject, and the
    // extension context treats it as its own issuer.
    X509_set_issuer_name(x, X509_get_subject_name(issuer ? issuer : x));
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    const std::pair<int, const char*> exts_ca[] = {
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_key_usage, "critical,keyCertSign,cRLSign"},
        {NID_subject_key_identifier, "hash"}};
    const std::pair<int, const char*> exts_leaf[] = {
        {NID_basic_constraints, "CA:FALSE"},
        {NID_subject_alt_name, "IP:127.0.0.1"},
        {NID_ext_key_usage, "serverAuth"},
        {NID_authority_key_identifier, "keyid"}};
    for (auto [nid, value] : issuer ? std::span<const std::pair<int, const char*>>(exts_leaf)
                                  : std::span<const std::pair<int, const char*>>(exts_ca)) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      EXPECT_NE(ext, nullptr) << value;
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    EXPECT_GT(X509_sign(x, issuer_key, EVP_sha256()), 0);
    return cert;
  }
};

// A one-connection HTTPS server on loopback answering "ok" to a completed handshake.
class OneShotServer {
 public:
  explicit OneShotServer(const TestPki& pki) : ctx_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate(ctx_.get(), pki.server.get());
    SSL_CTX_use_PrivateKey(ctx_.get(), pki.server_key.get());
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, after fd_ and port_ are set, since serve reads them.
    thread_ = std::thread([this] { serve(); });
  }
  // Joining waits for serve to finish, which takes at most the 20-second poll when no client
  // comes.
  ~OneShotServer() {
    thread_.join();
    close(fd_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) return;  // the client never came; the test fails on its own
    int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    SslPtr ssl(SSL_new(ctx_.get()));
    SSL_set_fd(ssl.get(), conn);
    // When the client rejects the certificate, the handshake fails and the connection closes with
    // no reply, so the body stays empty.
    if (SSL_accept(ssl.get()) == 1) {
      std::string request;
      char buf[1024];
      int n;
      // Reads until the blank line that ends the request headers, or until a read fails; the
      // request itself is not checked.
      while (request.find("\r\n\r\n") == std::string::npos &&
             (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0) {
        request.append(buf, static_cast<size_t>(n));
      }
      static const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      // sizeof kReply - 1 leaves out the terminating NUL; Content-Length 2 matches the body "ok".
      SSL_write(ssl.get(), kReply, sizeof kReply - 1);
      SSL_shutdown(ssl.get());
    }
    close(conn);
  }

  CtxPtr ctx_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// curl's write callback: appends each chunk to the string passed as WRITEDATA and returns the full
// byte count, since a shorter count makes curl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct FetchCase {
  const char* name;
  bool add_test_ca;
  // The test CA sits in a CA file and a hashed CA directory named on the handle beforehand and
  // in SSL_CERT_FILE / SSL_CERT_DIR, as a certificate store of the device could.
  bool test_ca_in_store;
  CURLcode expected;
};

// Gives gtest a readable name when it prints a case.
void PrintTo(const FetchCase& c, std::ostream* os) { *os << c.name; }

class UseTrustedRoots : public testing::TestWithParam<FetchCase> {};

TEST_P(UseTrustedRoots, HandshakeTrustsOnlyTheGivenRoots) {
  const FetchCase& c = GetParam();
  ASSERT_TRUE(platform::tls::init_once());
  TestPki pki;
  const std::string ca_pem = pki.ca_pem();
  test_support::TempDir dir;
  OneShotServer server(pki);
  CurlPtr easy(curl_easy_init());
  ASSERT_TRUE(easy);
  if (c.test_ca_in_store) {
    char hashed[32];
    // The file name is the subject hash in the form that OpenSSL's hashed directory lookup uses.
    snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(pki.ca.get()));
    test_support::write_file(dir / "ca.pem", ca_pem);
    test_support::write_file(dir / hashed, ca_pem);
    setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
    // These are set on the handle before use_trusted_roots, which must clear them.
    curl_easy_setopt(easy.get(), CURLOPT_CAINFO, (dir / "ca.pem").c_str());
    curl_easy_setopt(easy.get(), CURLOPT_CAPATH, dir.path().c_str());
  }
  ASSERT_TRUE(use_trusted_roots(easy.get(), c.add_test_ca ? std::string_view(ca_pem) : ""));
  std::string body;
  curl_easy_setopt(easy.get(), CURLOPT_URL, server.url().c_str());
  // An empty proxy keeps proxy environment variables from routing the loopback request.
  curl_easy_setopt(easy.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 20L);
  const CURLcode rc = curl_easy_perform(easy.get());
  // The handle is freed before the variables are cleared, and both variables are cleared in every
  // case, so later cases start without them.
  easy.reset();
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");

  EXPECT_EQ(rc, c.expected) << curl_easy_strerror(rc);
  // The body is "ok" only after a completed handshake; a rejected one gets no reply.
  EXPECT_EQ(body, c.expected == CURLE_OK ? "ok" : "");
}

// The third argument names each instantiated case after its name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, UseTrustedRoots,
    testing::Values(FetchCase{"ExtraCaIsTrusted", true, false, CURLE_OK},
                    FetchCase{"UnknownCaIsRejected", false, false, CURLE_PEER_FAILED_VERIFICATION},
                    FetchCase{"CertificateStoreIsNotRead", false, true, CURLE_PEER_FAILED_VERIFICATION}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
