#include "tep-nix/src/signature/signature_error.hpp"

namespace tep_nix {

using platform::debug_str;

SignatureError SignatureError::malformed_public_key(std::string reason) {
  return SignatureError(Kind::MalformedPublicKey, "MalformedPublicKey",
                        "malformed public key: " + reason, {}, reason);
}
SignatureError SignatureError::malformed_secret_key(std::string reason) {
  return SignatureError(Kind::MalformedSecretKey, "MalformedSecretKey",
                        "malformed secret key: " + reason, {}, reason);
}
SignatureError SignatureError::malformed_signature(std::string reason) {
  return SignatureError(Kind::MalformedSignature, "MalformedSignature",
                        "malformed signature: " + reason, {}, reason);
}
SignatureError SignatureError::key_name_mismatch(std::string signature, std::string trusted) {
  std::string message =
      "signature key name '" + signature + "' does not match trusted key name '" + trusted + "'";
  return SignatureError(Kind::KeyNameMismatch, "KeyNameMismatch", std::move(message),
                        {{"signature", debug_str(signature)}, {"trusted", debug_str(trusted)}});
}
SignatureError SignatureError::verification_failed(std::string key_name) {
  std::string message = "Ed25519 signature verification failed for key '" + key_name + "'";
  return SignatureError(Kind::VerificationFailed, "VerificationFailed", std::move(message),
                        {{"key_name", debug_str(key_name)}});
}

std::string SignatureError::debug() const {
  switch (kind_) {
    case Kind::MalformedPublicKey:
    case Kind::MalformedSecretKey:
    case Kind::MalformedSignature:
      return variant() + "(" + debug_str(positional_) + ")";
    case Kind::KeyNameMismatch:
    case Kind::VerificationFailed:
      break;
  }
  return VariantError::debug();
}

}  // namespace tep_nix
