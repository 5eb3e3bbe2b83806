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

// Fields: DuplicateAddMismatch (name, the first request's version and store path, the
// second's), the others the name (rendered `Variant("name")`).
class PackageRequestError final : public platform::VariantError {
 public:
  enum class Kind { AddAndRemove, DuplicateAddMismatch, DuplicateRemove, RemoveNotInstalled };

  PackageRequestError(Kind kind, std::vector<platform::Field> fields);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Conflict shows its PackageRequestError (`Conflict(Inner ..)`, no cause of its own);
// MissingSystemPackages the names; Resolve the name and the SelectionError as the cause.
class ResolveError final : public platform::VariantError {
 public:
  enum class Kind { Conflict, MissingSystemPackages, Resolve };

  ResolveError(Kind kind, std::vector<platform::Field> fields, platform::ErrorPtr source = nullptr);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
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
