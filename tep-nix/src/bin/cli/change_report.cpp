/*
 * Writes out a profile change and the list of held-back packages. report_profile_change sends each
 * line as an INFO event on the diagnostic target, while kept_packages_warning returns one block
 * for the caller to print. Both order packages by the bytes of their names and escape names and
 * versions before placing them in a line.
 */
#include "tep-nix/src/bin/cli/change_report.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/text.hpp"
#include "platform/log/logger.hpp"

namespace tep_nix::cli {

namespace {

// One event per call, so each output line becomes its own log record.
void line(const std::string& text) {
  platform::log::text_logger().info("tep_nix_cli_diagnostic", text);
}

// References sorted by name's bytes; std::string compares as unsigned bytes, prefix first.
template <class T>
std::vector<std::reference_wrapper<const T>> by_name(const std::vector<T>& items) {
  // Sorts references instead of copies; stable_sort keeps packages with equal names in their input
  // order.
  std::vector<std::reference_wrapper<const T>> refs(items.begin(), items.end());
  std::stable_sort(refs.begin(), refs.end(),
                   [](const T& a, const T& b) { return a.name < b.name; });
  return refs;
}

// A package's name and version as the lines show them: values from an index, escaped.
std::string named(const std::string& name, const std::string& version) {
  return platform::escape_value(name) + " " + platform::escape_value(version);
}

}  // namespace

void report_profile_change(const PackageChanges& changes) {
  // All three groups empty gives the single unchanged line and no counts.
  if (changes.added.empty() && changes.removed.empty() && changes.changed.empty()) {
    line("Profile unchanged.");
    return;
  }
  line("Profile change: +" + std::to_string(changes.added.size()) + " added, -" +
       std::to_string(changes.removed.size()) + " removed, " +
       std::to_string(changes.changed.size()) + " changed");
  for (const NamedVersion& p : by_name(changes.added)) line("  + " + named(p.name, p.version));
  for (const NamedVersion& p : by_name(changes.removed)) line("  - " + named(p.name, p.version));
  for (const ResolvedChange& c : by_name(changes.changed)) {
    const auto name = platform::escape_value(c.name);
    // A changed entry with equal versions differs only in store path, so it says so instead of
    // showing "2.1 -> 2.1".
    if (c.installed_version != c.new_version)
      line("  ~ " + name + ": " + platform::escape_value(c.installed_version) + " -> " +
           platform::escape_value(c.new_version));
    else
      line("  ~ " + name + ": " + platform::escape_value(c.installed_version) +
           " (store path changed)");
  }
}

std::string kept_packages_warning(const std::vector<NamedVersion>& kept) {
  // The count is the vector's size, duplicates included; an empty vector still yields the heading
  // and a final newline.
  std::string block = "Warning: " + std::to_string(kept.size()) +
                      " package(s) kept at installed version (absent from the indexes or no "
                      "in-pin upgrade available):";
  for (const NamedVersion& p : by_name(kept)) block += "\n  ! " + named(p.name, p.version);
  return block + "\n";
}

}  // namespace tep_nix::cli
