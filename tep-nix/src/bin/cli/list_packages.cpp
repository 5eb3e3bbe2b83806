/*
 * Lists the packages of a profile's current generation: list_packages reads that generation's
 * manifest, using kDefaultProfileDir when no directory is given, and render_package_list turns it
 * into text, either escaped two-space-separated name and version lines or a pretty JSON object
 * whose packages array holds category, name and version. A read error is returned as a shared
 * error and nothing is rendered.
 */
#include "tep-nix/src/bin/cli/list_packages.hpp"

#include "platform/core/text.hpp"
#include "platform/json/write.hpp"
#include "tep-nix/src/profile/generation_manifest.hpp"

namespace tep_nix::cli {

std::string render_package_list(const Manifest& manifest, ListFormat format) {
  namespace json = platform::json;
  if (format == ListFormat::Human) {
    // One line per package, whatever bytes its name and version hold.
    std::string out;
    // Both formats follow the iteration order of manifest.packages.
    for (const auto& [name, p] : manifest.packages)
      out += platform::escape_value(name) + "  " + platform::escape_value(p.version) + "\n";
    return out;
  }
  json::Array packages;
  packages.reserve(manifest.packages.size());
  for (const auto& [name, p] : manifest.packages)
    packages.push_back(json::ObjectBuilder()
                           .add("category", p.category)
                           .add("name", name)
                           .add("version", p.version)
                           .build());
  return json::write_pretty(json::ObjectBuilder().add("packages", packages).build());
}

platform::Result<std::string> list_packages(const std::optional<Path>& profile_dir,
                                            ListFormat format) {
  // Only the current generation is read; a failure is returned and no other generation is tried.
  auto manifest = read_current_generation_manifest(profile_dir.value_or(kDefaultProfileDir));
  if (!manifest) return std::unexpected(platform::share(std::move(manifest.error())));
  return render_package_list(*manifest, format);
}

}  // namespace tep_nix::cli
