// The error of key parsing and init-tarball signature checks.
#pragma once

#include <string>

#include "platform/core/error.hpp"

namespace tep_nix {

class SignatureError final : public platform::VariantError {
 public:
  enum class Kind {
    MalformedPublicKey,
    MalformedSecretKey,
    MalformedSignature,
    KeyNameMismatch,
    VerificationFailed
  };

  static SignatureError malformed_public_key(std::string reason);
  static SignatureError malformed_secret_key(std::string reason);
  static SignatureError malformed_signature(std::string reason);
  static SignatureError key_name_mismatch(std::string signature, std::string trusted);
  static SignatureError verification_failed(std::string key_name);

  Kind kind() const { return kind_; }
  // The single-text variants render as `Variant("text")`.
  std::string debug() const override;

 private:
  SignatureError(Kind kind, std::string variant, std::string message,
                 std::vector<platform::DebugField> fields, std::string positional = {})
      : VariantError(std::move(variant), std::move(message), std::move(fields)),
        kind_(kind),
        positional_(std::move(positional)) {}

  Kind kind_;
  std::string positional_;
};

}  // namespace tep_nix
