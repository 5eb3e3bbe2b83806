/*
 * Defines the message table behind RealiseError and the constructors that fill it. Each Kind's
 * enum value indexes one VariantRow, which gives its name, format string and field names. The
 * fields passed in fill the placeholders, and an I/O error is reduced to its OS cause. exited,
 * repair_exited and unsubstitutable_paths build the list fields: a debug rendering for the named
 * field and a joined text for the message.
 */
#include "tep-nix/src/store/realise_error.hpp"

#include <utility>

#include "platform/process/run_error.hpp"

namespace tep_nix {

namespace {

using platform::Shape;
using platform::VariantRow;

// The exited variants and UnsubstitutablePaths carry their list twice: as a debug list (the
// named field) and joined for the message.
constexpr VariantRow kRealiseRows[] = {
    {"CheckValidityFailed", "nix-store --check-validity failed: {}", "", Shape::Tuple},
    {"MissingStorePath", "store path for '{}' not found: {}", "name store_path"},
    {"RealiseFailed", "nix-store --realise failed to start: {}", "", Shape::Tuple},
    {"RealiseExited", "nix-store --realise failed ({0}): {2}", "status messages"},
    {"EstimateFailed", "nix-store --realise --dry-run failed to start: {}", "", Shape::Tuple},
    {"EstimateExited", "nix-store --realise --dry-run failed ({0}): {2}", "status messages"},
    {"EstimateSummaryUnparsed", "could not parse dry-run fetch summary: {}", "line"},
    {"UnsubstitutablePaths", "no substituter provides: {1}", "paths"},
    {"SyncStore", "failed to sync the store '{}': {}", "path"},
    {"QueryClosureFailed", "nix-store --query --requisites failed to start: {}", "",
     Shape::Tuple},
    {"QueryClosureExited", "nix-store --query --requisites failed ({0}): {2}",
     "status messages"},
    {"VerifyFailed", "nix-store --verify-path failed to start: {}", "", Shape::Tuple},
    {"VerifyExited", "nix-store --verify-path failed ({0}): {2}", "status messages"},
    {"RepairFailed", "nix-store --repair-path failed to start for damaged store path '{}': {}",
     "store_path"},
    {"RepairExited", "damaged store path '{0}' could not be repaired ({1}): {3}",
     "store_path status messages"},
    {"CheckRecord", "", "", Shape::Transparent},
};
// The table is indexed by enum value, so it needs one row per Kind in enum order, with CheckRecord
// last. This check catches a missing or extra row but not two swapped rows.
static_assert(std::size(kRealiseRows) ==
              std::to_underlying(RealiseError::Kind::CheckRecord) + 1);

// An empty list gives "", and one element gives that element with no separator.
std::string join(const std::vector<std::string>& texts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += sep;
    out += texts[i];
  }
  return out;
}

// For {"a", "b"} this gives "[" + debug_str("a") + ", " + debug_str("b") + "]".
platform::Field debug_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i)
    out += (i ? ", " : "") + platform::debug_str(texts[i]);
  return platform::Field::raw(out + "]");
}

}  // namespace

// Without an I/O error the variant has no cause.
RealiseError::RealiseError(Kind kind, std::vector<platform::Field> fields, platform::ErrorPtr io)
    : VariantError(kRealiseRows[std::to_underlying(kind)], std::move(fields),
                   io ? platform::os_cause(io) : nullptr),
      kind_(kind) {}

RealiseError RealiseError::exited(Kind kind, platform::ExitStatus status,
                                  const std::vector<std::string>& messages) {
  // Fields: 0 is the status, 1 is the debug list (the named "messages"), and 2 is the joined text.
  // The format uses {0} and {2}, so exited(RealiseExited, exit 1, {"x", "y"}) reads "nix-store
  // --realise failed (exit status: 1): x; y".
  return RealiseError(kind, {status.to_string(), debug_list(messages), join(messages, "; ")});
}

RealiseError RealiseError::repair_exited(const std::string& store_path,
                                         platform::ExitStatus status,
                                         const std::vector<std::string>& messages) {
  return RealiseError(Kind::RepairExited,
                      {store_path, status.to_string(), debug_list(messages), join(messages, "; ")});
}

RealiseError RealiseError::unsubstitutable_paths(const std::vector<std::string>& paths,
                                                 const std::vector<std::string>& warnings) {
  // Paths {p, q} with warnings {w} give "p, q; w", which fills {1} of "no substituter provides:
  // {1}".
  std::string text = join(paths, ", ");
  if (!warnings.empty()) text += "; " + join(warnings, "; ");
  return RealiseError(Kind::UnsubstitutablePaths, {debug_list(paths), std::move(text)});
}

}  // namespace tep_nix
