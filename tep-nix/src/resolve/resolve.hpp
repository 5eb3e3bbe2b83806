// Resolution of a profile change: from the base manifest, the packages asked for, the names to
// remove and (for an upgrade) the candidate set, the package list of the next generation and
// what happened to each installed package.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/core/error.hpp"
#include "tep-nix/src/index/candidates.hpp"
#include "tep-nix/src/manifest/manifest.hpp"

namespace tep_nix {

struct NamedVersion {
  std::string name;
  std::string version;
  friend bool operator==(const NamedVersion&, const NamedVersion&) = default;
};

struct ResolvedChange {
  std::string name;
  std::string installed_version;
  std::string new_version;
  std::string installed_store_path;
  std::string new_store_path;
  friend bool operator==(const ResolvedChange&, const ResolvedChange&) = default;
};

struct ResolvedPackages {
  // Installed packages that stay (by name), then the added ones (by name).
  std::vector<PackageRequest> packages;
  std::vector<NamedVersion> added;    // with the requested version
  std::vector<NamedVersion> removed;  // with the installed version
  std::vector<ResolvedChange> changed;
  std::vector<NamedVersion> kept;  // left at the installed version: nothing suitable offered
};

class PackageRequestError final : public platform::VariantError {
 public:
  enum class Kind { AddAndRemove, DuplicateAddMismatch, DuplicateRemove, RemoveNotInstalled };

  static PackageRequestError add_and_remove(std::string name);
  static PackageRequestError duplicate_add_mismatch(const PackageRequest& first,
                                                    const PackageRequest& second);
  static PackageRequestError duplicate_remove(std::string name);
  static PackageRequestError remove_not_installed(std::string name);

  Kind kind() const { return kind_; }
  std::string debug() const override;  // one-name variants render as `Variant("name")`

 private:
  PackageRequestError(Kind kind, std::string variant, std::string message,
                      std::vector<platform::DebugField> fields, std::string positional = {})
      : VariantError(std::move(variant), std::move(message), std::move(fields)),
        kind_(kind),
        positional_(std::move(positional)) {}

  Kind kind_;
  std::string positional_;
};

class ResolveError final : public platform::VariantError {
 public:
  enum class Kind { Conflict, MissingSystemPackages, Resolve };

  // Shows the inner error's message; no cause of its own.
  static ResolveError conflict(PackageRequestError inner);
  static ResolveError missing_system_packages(std::vector<std::string> names);
  static ResolveError resolve(std::string name, SelectionError source);

  Kind kind() const { return kind_; }
  // The inner error of Conflict, else null.
  const PackageRequestError* conflict_error() const { return conflict_.get(); }
  std::string debug() const override;  // Conflict renders as `Conflict(Inner...)`

 private:
  ResolveError(Kind kind, std::string variant, std::string message,
               std::vector<platform::DebugField> fields, platform::ErrorPtr cause = nullptr)
      : VariantError(std::move(variant), std::move(message), std::move(fields), std::move(cause)),
        kind_(kind) {}
  Kind kind_;
  std::shared_ptr<const PackageRequestError> conflict_;
};

// Raised when a required package is absent from a local index.
class MissingSystemPackages final : public platform::Error {
 public:
  explicit MissingSystemPackages(std::vector<std::string> names) : names_(std::move(names)) {}
  const std::vector<std::string>& names() const { return names_; }
  std::string message() const override;
  std::string debug() const override;

 private:
  std::vector<std::string> names_;
};

// `candidates` is null for profile changes other than an upgrade.
std::expected<ResolvedPackages, ResolveError> resolve_manifest_packages(
    const Manifest& base, const CandidateSet* candidates, const std::vector<PackageRequest>& adds,
    const std::vector<std::string>& removes);

}  // namespace tep_nix
