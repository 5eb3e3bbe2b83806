/*
 * Implements the profile-changing subcommands on top of apply_profile_change. build-profile and
 * reset-profile go through build_from_index, which reads and validates a package index file and
 * builds a generation from an empty base. add-packages and remove-packages go through change,
 * which resolves a base generation from the selector and applies requests or removals. Each path
 * creates the profile directory before the change and runs it with a ProgressPrinter in human or
 * JSON mode. The result is an escaped, newline-terminated generation path for dispatch to print,
 * or none when change built nothing.
 */
#include "tep-nix/src/bin/cli/profile_commands.hpp"

#include <stdexcept>
#include <utility>

#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"
#include "tep-nix/src/bin/cli/change_report.hpp"
#include "tep-nix/src/bin/cli/progress/printer.hpp"
#include "tep-nix/src/index/documents.hpp"
#include "tep-nix/src/profile/profile_lock.hpp"
#include "tep-nix/src/resolve/local_index.hpp"
#include "tep-nix/src/upgrade/profile_change.hpp"

namespace tep_nix::cli {

namespace {

template <class E>
std::unexpected<platform::ErrorPtr> failure(E e) {
  return std::unexpected(platform::share(std::move(e)));
}

platform::Result<void> make_profile_dir(const Path& dir) {
  // The qualified name calls the tep_nix function, not this wrapper, whose only job is to adapt
  // its error into Result<void>.
  if (auto made = tep_nix::make_profile_dir(dir); !made) return failure(made.error());
  return {};
}

ActivationMode mode_of(bool no_activate) {
  return no_activate ? ActivationMode::no_activate() : ActivationMode::activate();
}

// Holds references into the command record, so it is valid only during the synchronous call it is
// passed to.
struct LocalIndexBuild {
  const Path& index;
  const std::vector<std::string>& system_packages;
  const Path& profile_dir;
  const std::string& hooks_dir;
  const std::optional<Path>& hooks_override;
  bool no_activate;
  // The subcommand name, used only in the bug message when no generation comes back.
  const char* command;
};

// A generation from the index alone: the base is given and empty, so one is always built.
platform::Result<std::string> build_from_index(const LocalIndexBuild& b, bool json) {
  auto text = platform::read_file(b.index);
  if (!text) return failure(text.error());
  // The file text is checked for UTF-8 before it is deserialized.
  if (!platform::is_valid_utf8(*text))
    return failure(platform::MessageError("stream did not contain valid UTF-8"));
  auto index = deserialize_package_index(*text);
  if (!index) return failure(std::move(index.error()));
  auto requests = packages_from_index(index->packages, b.system_packages);
  if (!requests) return failure(std::move(requests.error()));
  if (auto made = make_profile_dir(b.profile_dir); !made) return std::unexpected(made.error());
  ProgressPrinter printer(json);
  auto outcome = apply_profile_change({.profile_dir = b.profile_dir,
                                       .base = Manifest{},
                                       .requests = std::move(*requests),
                                       .hooks = {b.hooks_dir, b.hooks_override},
                                       .mode = mode_of(b.no_activate)},
                                      &printer);
  if (!outcome) return failure(std::move(outcome.error()));
  if (!outcome->generation)
    throw std::logic_error(std::string("BUG: ") + b.command + " always produces a generation");
  // The generation path is escaped and ended with a newline, forming the single line dispatch
  // prints.
  return platform::escape_value(outcome->generation->path.native()) + "\n";
}

// A change of the chosen base, reported; the path line only when a generation was built.
platform::Result<std::optional<std::string>> change(const ProfileCommonArgs& common,
                                                    const BaseSelector& selector,
                                                    std::vector<PackageRequest> requests,
                                                    std::vector<std::string> removals, bool json) {
  if (auto made = make_profile_dir(common.profile_dir); !made) return std::unexpected(made.error());
  // For Current the base is an empty optional, which is passed on as the base of the change.
  auto base = resolve_generation_selector(common.profile_dir, selector);
  if (!base) return failure(std::move(base.error()));
  ProgressPrinter printer(json);
  auto outcome = apply_profile_change({.profile_dir = common.profile_dir,
                                       .base = std::move(*base),
                                       .requests = std::move(requests),
                                       .removals = std::move(removals),
                                       .hooks = {common.hooks_dir, common.hooks_override_path},
                                       .mode = mode_of(common.no_activate)},
                                      &printer);
  if (!outcome) return failure(std::move(outcome.error()));
  // Changes are reported even when the outcome built nothing.
  report_profile_change(outcome->changes);
  // A path line needs both a build and a generation; otherwise the result is an empty optional,
  // which prints nothing.
  if (!outcome->built || !outcome->generation) return std::optional<std::string>();
  return platform::escape_value(outcome->generation->path.native()) + "\n";
}

}  // namespace

std::expected<std::optional<Manifest>, GenerationError> resolve_generation_selector(
    const Path& profile_dir, const BaseSelector& base) {
  switch (base.kind) {
    case BaseSelector::Kind::Current:
      return std::nullopt;
    case BaseSelector::Kind::Latest: {
      auto latest = read_latest_generation_manifest(profile_dir);
      if (!latest) return std::unexpected(std::move(latest.error()));
      // With no generation yet, Latest starts from an empty manifest instead of failing.
      return latest->value_or(Manifest{});
    }
    case BaseSelector::Kind::Number:
      // Number leaves the switch and reads the generation with the selector's number below.
      break;
  }
  auto numbered = read_numbered_generation_manifest(profile_dir, base.number);
  if (!numbered) return std::unexpected(std::move(numbered.error()));
  return std::move(*numbered);
}

platform::Result<std::string> build_profile(const BuildProfile& c, bool json) {
  return build_from_index({c.index, c.system_packages, c.profile_dir, c.hooks_dir,
                           c.hooks_override_path, c.no_activate, "build-profile"},
                          json);
}

platform::Result<std::string> reset_profile(const ResetProfile& c, bool json) {
  return build_from_index({c.index, c.system_packages, c.common.profile_dir, c.common.hooks_dir,
                           c.common.hooks_override_path, c.common.no_activate, "reset-profile"},
                          json);
}

platform::Result<std::optional<std::string>> add_packages(const AddPackages& c, bool json) {
  // For example, two names, two versions and one store path fail with "(got 2, 2, 1 respectively)"
  // before the profile directory is touched.
  if (c.name.size() != c.version.size() || c.name.size() != c.store_path.size())
    return failure(platform::MessageError(
        "--name, --version, and --store-path must each be provided the same number of times "
        "(got " +
        std::to_string(c.name.size()) + ", " + std::to_string(c.version.size()) + ", " +
        std::to_string(c.store_path.size()) + " respectively)"));
  std::vector<PackageRequest> requests;
  requests.reserve(c.name.size());
  for (std::size_t i = 0; i < c.name.size(); ++i)
    requests.push_back({.name = c.name[i],
                        .version = c.version[i],
                        .store_path = c.store_path[i],
                        .installed_by = InstalledBy::User,
                        .installed_from = "local"});
  return change(c.common, c.base, std::move(requests), {}, json);
}

platform::Result<std::optional<std::string>> remove_packages(const RemovePackages& c, bool json) {
  // Removal passes no requests and the names as removals, through the same path as add-packages.
  return change(c.common, c.base, {}, c.names, json);
}

}  // namespace tep_nix::cli
