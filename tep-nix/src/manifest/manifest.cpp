/*
 * Converts the manifest types to and from platform JSON values, and on to text. The read_value
 * overloads are what json::read_record and parse_as call for each field, and the to_value
 * overloads are what ObjectBuilder calls when writing. parse_manifest and render_manifest are
 * therefore thin wrappers over these matched pairs. Enum texts come from to_text when writing and
 * from lookup tables when reading.
 */
#include "tep-nix/src/manifest/manifest.hpp"

#include <algorithm>

#include "platform/json/write.hpp"

namespace tep_nix {

namespace json = platform::json;

std::string_view to_text(ApplyStrategy s) {
  switch (s) {
    case ApplyStrategy::Reboot:
      return "reboot";
    case ApplyStrategy::Unknown:
      return "unknown";
  }
  // This is reached only for a value outside the listed enumerators, which then writes as
  // "unknown"; the same holds for "user" in the InstalledBy overload.
  return "unknown";
}

std::string_view to_text(InstalledBy b) {
  switch (b) {
    case InstalledBy::System:
      return "system";
    case InstalledBy::User:
      return "user";
  }
  return "user";
}

json::Status read_value(const json::Value& v, ApplyStrategy& out) {
  // The _or form maps any unlisted text to Unknown instead of failing. The tests show that
  // "Reboot" and "" both read as Unknown, and that the one-key object {"reboot": null} reads as
  // Reboot.
  return json::read_enum_or(v, "ApplyStrategy", {{"reboot", ApplyStrategy::Reboot}},
                            ApplyStrategy::Unknown, out);
}

json::Status read_value(const json::Value& v, InstalledBy& out) {
  // Unlike ApplyStrategy this read is strict: "System" is rejected with an "unknown variant"
  // message.
  return json::read_enum(v, "InstalledBy",
                         {{"system", InstalledBy::System}, {"user", InstalledBy::User}}, out);
}

json::Status read_value(const json::Value& v, ManifestPackage& out) {
  using json::field;
  auto status = json::read_record(
      v, "ManifestPackage",
      {field("version", out.version), field("store_path", out.store_path),
       field("category", out.category), field("description", out.description),
       field("upgrade_strategy", out.upgrade_strategy),
       field("install_strategy", out.install_strategy), field("installed_by", out.installed_by),
       field("installed_from", out.installed_from), field("pinned", out.pinned)});
  // Only the exact text "none" becomes no pin, and only after a successful read. "None" is kept,
  // and a rewrite turns "none" into null.
  if (status && out.pinned == "none") out.pinned.reset();
  return status;
}

json::Status read_value(const json::Value& v, Manifest& out) {
  return json::read_record(v, "Manifest", {json::field("packages", out.packages)});
}

json::Value to_value(ApplyStrategy s) { return json::Value(to_text(s)); }
json::Value to_value(InstalledBy b) { return json::Value(to_text(b)); }

json::Value to_value(const ManifestPackage& p) {
  return json::ObjectBuilder()
      .add("version", p.version)
      .add("store_path", p.store_path)
      .add("category", p.category)
      .add("description", p.description)
      .add("upgrade_strategy", p.upgrade_strategy)
      .add("install_strategy", p.install_strategy)
      .add("installed_by", p.installed_by)
      .add("installed_from", p.installed_from)
      .add("pinned", p.pinned)
      .build();
}

json::Value to_value(const Manifest& m) {
  return json::ObjectBuilder().add("packages", m.packages).build();
}

std::expected<Manifest, json::JsonError> parse_manifest(std::string_view text) {
  return json::parse_as<Manifest>(text);
}

std::string render_manifest(const Manifest& manifest) {
  return json::write_pretty(to_value(manifest));
}

// The stable sort keeps equal names in their input order, so insert_or_assign lets the last of
// them overwrite the earlier ones. For example, ("b", first) then ("b", second) gives "b" =
// second.
Manifest manifest_from_entries(std::vector<std::pair<std::string, ManifestPackage>> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Manifest m;
  for (auto& [name, package] : entries) m.packages.insert_or_assign(name, std::move(package));
  return m;
}

}  // namespace tep_nix
