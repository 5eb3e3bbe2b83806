/*
 * Checks that the store path of each requested package is valid by running nix-store
 * --check-validity once over all of them. Only when that batch fails does it ask path by path, so
 * the error can name the package whose path is invalid. An empty request runs nothing and
 * succeeds.
 */
#include <set>

#include "platform/process/runner.hpp"
#include "tep-nix/src/store/store_paths.hpp"

namespace tep_nix {

namespace {

platform::Result<platform::CommandOutput> check_validity(const std::vector<std::string>& paths) {
  platform::Command command("nix-store");
  command.args({"--check-validity", "--"}).args(paths).end_with_parent();
  return platform::command_output(command);
}

RealiseError check_failed(platform::ErrorPtr io) {
  return RealiseError(RealiseError::Kind::CheckValidityFailed, {}, std::move(io));
}

}  // namespace

std::expected<void, RealiseError> check_store_paths(const std::vector<PackageRequest>& packages) {
  if (packages.empty()) return {};
  std::vector<std::string> paths;
  paths.reserve(packages.size());
  for (const PackageRequest& p : packages) paths.push_back(p.store_path);
  auto batch = check_validity(paths);
  if (!batch) return std::unexpected(check_failed(batch.error()));
  // A zero exit status means every path is valid. A run that could not be carried out at all is a
  // CheckValidityFailed error, not a missing path.
  if (batch->status.success()) return {};
  // The tool names only the first invalid path: ask path by path to find the package.
  std::set<std::string> valid;
  for (const std::string& path : paths) {
    auto one = check_validity({path});
    if (!one) return std::unexpected(check_failed(one.error()));
    if (one->status.success()) valid.insert(path);
  }
  // Packages are walked in request order, so the first invalid one is reported. If every single
  // check succeeds after the batch failed, the result is success.
  for (const PackageRequest& p : packages)
    if (!valid.contains(p.store_path))
      return std::unexpected(
          RealiseError(RealiseError::Kind::MissingStorePath, {p.name, p.store_path}));
  return {};
}

}  // namespace tep_nix
