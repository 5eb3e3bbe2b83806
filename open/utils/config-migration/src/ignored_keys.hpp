// The stock configuration holds much that this program never reads, and a factory
// configuration may hold keys it does not know. Their ignored values are blanked before the
// document is parsed, so that whatever they hold (numbers beyond a double, nesting deeper than
// the reader allows, large trees) neither fails the read nor takes memory.
#pragma once

#include <string>

namespace config_migration {

// Replaces each ignored value (a top-level key other than "pools", a pool member other than
// "url", "user" and "pass") by the number 0 padded with blanks; line breaks stay, so positions in
// the reader's messages are those of the original text. Text that does not scan as JSON is left
// as it is for the reader to report.
void blank_ignored_values(std::string& text);

// The same for a factory configuration document, whose ignored values are those of its
// top-level keys other than "version" and "env".
void blank_ignored_factory_values(std::string& text);

}  // namespace config_migration
