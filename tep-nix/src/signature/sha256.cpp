/*
 * Hashes a stream of chunks with SHA-256 through an OpenSSL digest context held in a private
 * State, so the header needs no OpenSSL types; finish reads the 32 bytes and restarts the context
 * for the next message.
 */
#include "tep-nix/src/signature/sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace tep_nix {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

namespace {
void check(int ok) {
  if (ok != 1) throw std::runtime_error("BUG: SHA-256 context failed");
}
}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (!state_->ctx) throw std::bad_alloc();
  check(EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr));
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  check(EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()));
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(state_->ctx, out.data(), &len));
  // Restarting here lets the same hasher begin a new digest after finish.
  check(EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr));
  return out;
}

Sha256Digest Sha256::of(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

}  // namespace tep_nix
