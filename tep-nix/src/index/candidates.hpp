// The candidate set of one run (every package that a fetched index offers), the choice of one
// candidate per package name by version and server priority, and the package request that a
// profile change installs.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/json/value.hpp"
#include "platform/semver/version.hpp"
#include "tep-nix/src/index/documents.hpp"
#include "tep-nix/src/index/packed_metadata.hpp"
#include "tep-nix/src/manifest/manifest.hpp"

namespace tep_nix {

// One loaded index as the fetcher hands it over.
struct FetchedIndex {
  std::string source_id;  // server id, `--index` reference id, or the id a federated child inherits
  PackageIndex index;
  std::uint32_t priority = 0;  // lower is preferred
  // The index document it was read from (its URL, or its file:// reference): what the
  // federated walk compares to load each index once.
  std::string location;
};

struct PackageCandidate {
  platform::semver::Version version;
  std::uint32_t priority = 0;
  std::string name;
  std::string store_path;
  std::optional<std::string> category;
  std::optional<std::string> description;
  std::optional<ApplyStrategy> upgrade_strategy;
  std::optional<ApplyStrategy> install_strategy;
  PackedMetadata metadata;  // unpacked only for the request made from the chosen candidate
  std::string source_id;
};

// Every package of the fetched indexes that may be installed. The indexes' records are kept
// as they were read, with a name index over them; a candidate is made when it is asked for.
class CandidateSet {
 public:
  // The candidates of `name` in merge order; empty when the name is unknown.
  std::vector<PackageCandidate> of(std::string_view name) const;
  // Every candidate in merge order: the order of the fetched indexes and, within one, of its
  // packages.
  std::vector<PackageCandidate> all() const;
  std::size_t size() const { return by_name_.size(); }

 private:
  friend CandidateSet merge_index_packages(std::vector<FetchedIndex> indexes);

  struct Source {
    std::string source_id;
    std::uint32_t priority;
    PackageEntries packages;
  };
  // A position counts the packages of every source before its own.
  PackageCandidate candidate(std::uint32_t position) const;
  std::string_view name_at(std::uint32_t position) const;
  std::pair<const Source*, std::size_t> locate(std::uint32_t position) const;
  void sort_by_name();

  std::vector<Source> sources_;
  std::vector<std::uint32_t> firsts_;  // the position of each source's first package
  // The positions of the packages whose version reads, by name and then position.
  std::vector<std::uint32_t> by_name_;
};

// What `choose_candidate` takes: one reference per candidate of `offered`, in its order.
std::vector<const PackageCandidate*> candidate_refs(const std::vector<PackageCandidate>& offered);

// One package that a profile change is asked to install.
struct PackageRequest {
  std::string name;
  std::string version;
  std::string store_path;
  std::optional<std::string> category{};
  std::optional<std::string> description{};
  std::optional<ApplyStrategy> upgrade_strategy{};
  std::optional<ApplyStrategy> install_strategy{};
  InstalledBy installed_by = InstalledBy::User;
  std::string installed_from;
  std::optional<std::string> pinned{};
  platform::json::ValueMap metadata{};  // not recorded in the manifest

  friend bool operator==(const PackageRequest&, const PackageRequest&) = default;
};

// Fields: PackageNotFound (package, rendered `PackageNotFound("name")`), VersionNotFound
// (package, constraint), InvalidVersionConstraint (constraint), Ambiguous (package).
class SelectionError final : public platform::VariantError {
 public:
  enum class Kind { PackageNotFound, VersionNotFound, InvalidVersionConstraint, Ambiguous };

  SelectionError(Kind kind, std::vector<platform::Field> fields);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Every entry whose version reads becomes a candidate; the others are skipped with a WARN
// event "skipping package with unsupported version". Nothing is deduplicated.
CandidateSet merge_index_packages(std::vector<FetchedIndex> indexes);

// The lenient reading of a published version ("1.2" is 1.2.0).
std::optional<platform::semver::Version> parse_package_version(std::string_view text);

// Candidate order: higher version first (precedence, then build metadata), then lower
// priority. Less means "comes first".
std::weak_ordering compare_candidates(const PackageCandidate& a, const PackageCandidate& b);

// The best of `refs` (any order) as a request carrying `installed_by` and `pinned`. Ambiguous
// when the runners-up equal to the winner in version and priority name another store path.
std::expected<PackageRequest, SelectionError> choose_candidate(
    std::string_view name, std::vector<const PackageCandidate*> refs, InstalledBy installed_by,
    std::optional<std::string> pinned);

// One user request per name, in the order given; the first failure ends it.
std::expected<std::vector<PackageRequest>, SelectionError> resolve_install_requests(
    const std::vector<std::string>& names, const CandidateSet& set);

// The request that carries an installed entry unchanged (no metadata).
PackageRequest named_manifest_package_from(std::string_view name, const ManifestPackage& installed);

ManifestPackage to_manifest_package(const PackageRequest& request);

// Sorted by name; of equal names the last request wins.
Manifest manifest_from_requests(const std::vector<PackageRequest>& requests);

}  // namespace tep_nix
