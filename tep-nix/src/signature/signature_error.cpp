/*
 * Maps each SignatureError kind to its row of name, message format and field names, indexed by the
 * enum's value.
 */
#include "tep-nix/src/signature/signature_error.hpp"

#include <iterator>
#include <utility>

namespace tep_nix {
namespace {

using platform::Shape;

// Rows follow Kind's declaration order; reordering either pairs kinds with the wrong messages.
constexpr platform::VariantRow kRows[] = {
    {"MalformedPublicKey", "malformed public key: {}", "reason", Shape::Tuple},
    {"MalformedSecretKey", "malformed secret key: {}", "reason", Shape::Tuple},
    {"MalformedSignature", "malformed signature: {}", "reason", Shape::Tuple},
    {"KeyNameMismatch", "signature key name '{}' does not match trusted key name '{}'",
     "signature trusted"},
    {"VerificationFailed", "Ed25519 signature verification failed for key '{}'", "key_name"},
};
// The row count must match the enum, so adding a kind without a row fails to compile.
static_assert(std::size(kRows) == std::to_underlying(SignatureError::Kind::VerificationFailed) + 1);

}  // namespace

SignatureError::SignatureError(Kind kind, std::vector<platform::Field> fields)
    : VariantError(kRows[std::to_underlying(kind)], std::move(fields)), kind_(kind) {}

}  // namespace tep_nix
