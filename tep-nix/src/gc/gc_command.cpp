/*
 * Runs the gc command in this order: load gc.json, apply the command-line overrides, take the
 * profile lock, prune generations, then run the store collector. A pruning failure does not stop
 * the sweep: it is logged, and its partial removal count is carried into any sweep error.
 */
#include "tep-nix/src/gc/gc_command.hpp"

#include <string>

#include "platform/log/logger.hpp"
#include "tep-nix/src/gc/prune.hpp"
#include "tep-nix/src/gc/sweep.hpp"
#include "tep-nix/src/profile/profile_lock.hpp"

namespace tep_nix {

namespace {

constexpr std::string_view kTarget = "tep_nix::gc";

// The number of entries removed, whatever the outcome of pruning.
std::uint32_t prune_and_report(const GcOptions& options, const GcConfig& config) {
  // On failure, removed() still counts the entries already gone. For example, a RemovalFailures
  // with 2 removed yields 2, so a later sweep error can still report them.
  auto pruned = prune_generations(options.profile_dir, config);
  if (pruned) return *pruned;
  std::string error = pruned.error().message();
  std::string removed = std::to_string(pruned.error().removed());
  platform::log::Field fields[] = {{"error", error}, {"removed", removed}};
  platform::log::text_logger().warn(kTarget, "generation cleanup failed; sweeping what it unrooted",
                                    fields);
  return pruned.error().removed();
}

}  // namespace

GcConfig effective_gc_config(GcConfig config, const GcOptions& options) {
  if (options.keep_generations) config.keep_generations = *options.keep_generations;
  // keep_days is copied only when given, so an absent override keeps the file's value instead of
  // clearing it.
  if (options.keep_days) config.keep_days = options.keep_days;
  if (!options.protected_generations.empty())
    config.protected_generations = options.protected_generations;
  return config;
}

platform::Result<void> run_gc_command(const GcOptions& options, GcProgressSink* sink) {
  auto file = load_gc_config(options.gc_config.value_or(kDefaultGcConfigPath));
  if (!file) return platform::fail(std::move(file.error()));
  GcConfig config = effective_gc_config(std::move(*file), options);

  // The lock object lives to the end of the function, so pruning and the sweep both run while it
  // is held.
  auto lock = lock_profile(options.profile_dir);
  if (!lock) return platform::fail(GcError::lock(std::move(lock.error())));
  std::uint32_t removed = prune_and_report(options, config);
  auto swept = collect_store_garbage(sink);
  if (!swept) return platform::fail(GcError::sweep(removed, std::move(swept.error())));
  return {};
}

}  // namespace tep_nix
