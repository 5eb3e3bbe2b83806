/*
 * Builds ActivationError from one row per Kind, each giving the variant's name, message template
 * and field names. That row is handed to platform::VariantError together with the fields and an
 * optional cause. The two static constructors wrap other ActivationErrors by copying their debug
 * and message text into fields, so the result holds no pointer to them and has no source.
 */
#include "tep-nix/src/activation/activation_error.hpp"

#include <utility>

namespace tep_nix {

namespace {

using platform::Shape;

// The revert variants carry the nested errors' debug forms as their named fields and their
// messages as the unnamed ones the message is made of.
constexpr platform::VariantRow kActivationRows[] = {
    {"ReadDir", "failed to read activation directory '{}': {}", "path"},
    {"EntrypointFailed", "activation entrypoint '{}' failed with exit code {}: {}",
     "path exit_code output"},
    {"EntrypointSignaled", "activation entrypoint '{}' was terminated by signal: {}",
     "path output"},
    {"EntrypointExecute", "failed to execute activation entrypoint '{}': {}", "path"},
    {"EntrypointNotFound", "activation entrypoint not found at '{}'", "path"},
    {"NoGeneration", "no profile generation available at '{}'", "profile_dir"},
    {"ResolveIo", "filesystem error while resolving generation '{}': {}", "path"},
    {"QuarantineTimestamp", "failed to timestamp invalid activation marker '{}': {}", "path"},
    {"Quarantine", "failed to quarantine invalid activation marker '{}' as '{}': {}",
     "path quarantine"},
    {"ConsumeMarker", "generation activated, but consuming its marker '{}' failed: {}", "path"},
    {"RevertedAfterFailure", "activation failed, reverted to generation {1}: {2}",
     "original reverted_to"},
    {"RevertFailed", "activation failed ({2}); revert to previous generation also failed: {3}",
     "original revert_error"},
    {"Lock", "failed to acquire profile lock: {}", "", Shape::Tuple},
    {"SyncProfile", "generation activated, but syncing the profile directory '{}' failed: {}",
     "path"},
    {"VersionFile", "{}", "", Shape::Transparent},
};
// Rows are looked up by the enum's value, so the table must list kinds in enum order; the
// assertion checks that the count matches, not the order.
static_assert(std::size(kActivationRows) ==
              std::to_underlying(ActivationError::Kind::VersionFile) + 1);

}  // namespace

// Indexes the row table with the kind; the fields must fit that row's template placeholders and
// field names.
ActivationError::ActivationError(Kind kind, std::vector<platform::Field> fields,
                                 platform::ErrorPtr source)
    : VariantError(kActivationRows[std::to_underlying(kind)], std::move(fields), std::move(source)),
      kind_(kind) {}

ActivationError ActivationError::reverted_after_failure(const ActivationError& original,
                                                        std::uint32_t reverted_to) {
  using platform::Field;
  // Field 0 feeds the `original` debug field and field 1 both `reverted_to` and the "{1}" slot,
  // while field 2, the original message, fills "{2}". Reverting to 3 therefore reads "activation
  // failed, reverted to generation 3: " followed by the original message.
  return ActivationError(
      Kind::RevertedAfterFailure,
      {Field::raw(original.debug()), Field::number(reverted_to), original.message()});
}

ActivationError ActivationError::revert_failed(const ActivationError& original,
                                               const ActivationError& revert_error) {
  using platform::Field;
  // Four fields: the two debug forms back the named fields `original` and `revert_error`, and
  // "{2}" and "{3}" take the two messages.
  return ActivationError(Kind::RevertFailed,
                         {Field::raw(original.debug()), Field::raw(revert_error.debug()),
                          original.message(), revert_error.message()});
}

}  // namespace tep_nix
