// The error of key parsing and init-tarball signature checks.
#pragma once

#include <string>
#include <vector>

#include "platform/core/error.hpp"

namespace tep_nix {

// Fields: the three Malformed variants the reason (rendered `Variant("reason")`),
// KeyNameMismatch (the signature's key name, the trusted one), VerificationFailed (key name).
class SignatureError final : public platform::VariantError {
 public:
  enum class Kind {
    MalformedPublicKey,
    MalformedSecretKey,
    MalformedSignature,
    KeyNameMismatch,
    VerificationFailed
  };

  SignatureError(Kind kind, std::vector<platform::Field> fields);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

}  // namespace tep_nix
