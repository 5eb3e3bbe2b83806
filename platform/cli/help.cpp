/*
 * Renders usage lines and help pages for one level of a command line from its declared options and
 * subcommands, and chooses how parse messages name an option. help_text builds a page from
 * usage_text and from entry lines whose descriptions line up at a fixed 30-character column. The
 * built-in help flag is listed first under the options of every level. The positionals heading
 * appears only when the level has a positional, and the subcommand list only when the level has a
 * help command.
 */
#include "platform/cli/help.hpp"

#include "platform/cli/names.hpp"

namespace platform::cli {

// The matcher checks this flag before a level's own options, so "-h" and "--help" mean help at
// every level.
const Opt kHelpFlag{"-h,--help", nullptr, Kind::Flag, "Print this help message and exit"};

namespace {

// Where the descriptions of the option and subcommand lists begin.
constexpr std::size_t kColumn = 30;

bool has_text(const char* text) { return text != nullptr && *text != '\0'; }

bool is_long(std::string_view name) { return name.starts_with("--"); }

// Short names first, then long ones.
std::string all_names(const Opt& o) {
  std::string out;
  // Two passes over the names, short ones first; for example, "--log-to-file,-l" is listed as
  // "-l,--log-to-file".
  for (bool want_long : {false, true}) {
    each_name(o, [&](std::string_view n) {
      if (is_long(n) != want_long) return;
      if (!out.empty()) out += ',';
      out += n;
    });
  }
  return out;
}

// "  <left>" padded to the column, then the description; a left side too wide for the column
// puts the description on a line of its own, and every line of it starts at the column.
void append_entry(std::string& out, std::string_view left, std::string_view description) {
  std::size_t start = out.size();
  out += "  ";
  out += left;
  // The width counts the two-space indent and the left side. It is measured from `start` because
  // `out` already holds earlier entries.
  std::size_t width = out.size() - start;
  if (width < kColumn) out.append(kColumn - width, ' ');
  if (!description.empty()) {
    // A left side of 30 or more characters ends its line, and the description starts on the next
    // line after 30 spaces. Each newline inside the description indents the line that follows to
    // the same column.
    if (width >= kColumn) out.append("\n").append(kColumn, ' ');
    for (char c : description) {
      out += c;
      if (c == '\n') out.append(kColumn, ' ');
    }
  }
  out += '\n';
}

void append_option(std::string& out, const Opt& o) {
  // A positional is shown by its name alone; any other option by all its names, short ones first.
  std::string left = is_positional(o) ? std::string(o.name) : all_names(o);
  if (o.kind != Kind::Flag) {
    if (!is_positional(o) && has_text(o.value_name)) left.append(" ").append(o.value_name);
    // For example, a value option "--port" with value name "PORT" and default "8080" shows "--port
    // PORT=8080". A trailing positional gets " ..." and no default. Only a non-flag can show
    // REQUIRED.
    if (o.kind != Kind::Trailing && has_text(o.default_text))
      left.append("=").append(o.default_text);
    if (o.kind == Kind::Trailing) left += " ...";
    if (o.required) left += " REQUIRED";
  }
  append_entry(out, left, o.help);
}

}  // namespace

std::string_view message_name(const Opt& o) {
  if (is_positional(o)) return o.name;
  std::string_view shown;
  // The first long name wins, otherwise the first name: "-l,--log-to-file" gives "--log-to-file",
  // and "-w" gives "-w".
  each_name(o, [&](std::string_view n) {
    if (shown.empty() || (is_long(n) && !is_long(shown))) shown = n;
  });
  return shown;
}

std::string usage_text(const Level& level) {
  std::string out = "Usage:";
  if (!level.path.empty()) out.append(" ").append(level.path);
  out += " [OPTIONS]";  // the help flag at least
  for (const Opt* o : level.opts) {
    if (!is_positional(*o)) continue;
    std::string shown = o->name;
    if (o->kind == Kind::Trailing) shown += "...";
    // A required positional is shown bare and an optional one in brackets; a trailing one gets
    // "...", as in "[FILES...]".
    out.append(" ").append(o->required ? shown : "[" + shown + "]");
  }
  if (level.help != nullptr) out += " SUBCOMMAND";
  out += '\n';
  return out;
}

std::string help_text(const Level& level) {
  std::string out;
  if (!level.about.empty()) out.append(level.about).append("\n");
  out += usage_text(level);
  bool positionals = false;
  for (const Opt* o : level.opts) {
    if (!is_positional(*o)) continue;
    // The heading is printed once, just before the first positional.
    if (!positionals) out += "\nPositionals:\n";
    positionals = true;
    append_option(out, *o);
  }
  out += "\nOptions:\n";
  append_option(out, kHelpFlag);
  for (const Opt* o : level.opts) {
    if (!is_positional(*o)) append_option(out, *o);
  }
  if (level.help != nullptr) {
    out += "\nSubcommands:\n";
    // The subcommands in declared order, and the help command last.
    for (const Command* c : level.commands) append_entry(out, c->name, c->about);
    append_entry(out, level.help->name, level.help->about);
  }
  out += '\n';
  return out;
}

}  // namespace platform::cli
