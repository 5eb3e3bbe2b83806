// The declaration of a command line: options and positionals as named constants, subcommands
// as rows that list them, and the conventions in which the two programs differ. Data only, and
// constant: a program's tables are laid out by the compiler and cost nothing at start-up. The
// parse is in parse.hpp, reading the values in extraction.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace platform::cli {

enum class Kind {
  Flag,        // no value
  Value,       // one value, given at most once
  Repeated,    // one value per occurrence, any number of occurrences
  Positional,  // one value without an option name
  Trailing,    // every remaining positional value
};

struct Opt {
  // "--profile-dir", "-w", "-l,--log-to-file"; for a positional, its value name.
  const char* name = nullptr;
  const char* value_name = nullptr;  // nullptr for flags and positionals
  Kind kind = Kind::Flag;
  const char* help = "";
  // Shown in the help and applied by the extraction when the option is not given.
  const char* default_text = nullptr;
  bool required = false;
  // The value written after the option may begin with '-' (a negative number).
  bool dash_value = false;
};

// Counts only options written on the command line: a default neither satisfies a requirement
// nor causes a conflict.
struct Relation {
  enum Type { Requires, ConflictsWith };
  const Opt* a;
  Type type;
  const Opt* b;
};

struct Command {
  const char* name;
  const char* about;
  std::span<const Opt* const> opts;  // in the order of the help
  std::span<const Relation> relations = {};
  // Exactly one of these two options, when set.
  std::array<const Opt*, 2> one_of = {nullptr, nullptr};
  const char* long_about = nullptr;  // shown by --help in place of the about text
};

// Where the two programs' command lines differ.
struct Conventions {
  // The global options may also follow the subcommand name.
  bool globals_after_subcommand = false;
  // Every argument that begins with '-' must name an option (a positional value beginning with
  // '-' follows "--"); otherwise an unknown one is left to the matcher's own message.
  bool dash_is_option = false;
  // Missing required arguments are reported by the match itself ("PORT is required") rather
  // than after the parse ("the following required argument was not provided: --id <ID>").
  bool parser_reports_missing = false;
  // Messages name an option with its value name ("--id <ID>", "<TARBALL>"), not bare.
  bool value_names_in_messages = false;
  // Usage lines show the file name of the invoked program instead of `Program::name`.
  bool invoked_name = false;
};

class Extraction;

// A subcommand as a program declares it: its declaration and the extraction of its record.
template <class Record>
struct Row {
  Command command;
  Record (*extract)(Extraction&);
};

// The declarations of the rows, in their order: `Program::commands` of a table of rows.
template <class Record, std::size_t N>
constexpr std::array<const Command*, N> commands_of(const Row<Record>* const (&rows)[N]) {
  std::array<const Command*, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = &rows[i]->command;
  return out;
}

struct Program {
  const char* name;
  const char* about;
  std::span<const Opt* const> globals;
  std::span<const Command* const> commands;  // in the order of the help
  Conventions conventions;
};

}  // namespace platform::cli
