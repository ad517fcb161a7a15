// The command line declared as data. Each command group describes its
// subcommands and arguments once with these types; the parser (mod.cpp) builds
// the help, the checks and the matches from that one description, and the
// group builds its argument record from the matches by argument id.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::cli {

enum class ArgKind {
  Positional,  // a bare value, in declaration order
  Option,      // --name VALUE (one value, at most once)
  Flag,        // --name, no value
};

enum class ValueType {
  Text,    // any valid UTF-8 text, the empty text included
  U32,     // strict decimal 0..4294967295
  Choice,  // one of Arg::choices, exactly
};

struct Arg {
  std::string id;          // the argument id the group reads the value by
  ArgKind kind = ArgKind::Option;
  std::string long_name;   // without "--"; options and flags only
  std::string value_name;  // shown in help and usage: REPO, NAME, ...
  std::string help;
  bool required = false;
  std::optional<std::string> default_value;
  ValueType type = ValueType::Text;
  std::vector<std::string> choices;  // ValueType::Choice

  // Modifiers, so a group's table reads like its help:
  //   cli::option("limit", "LIMIT", "Max results").with_default("20").as_u32()
  Arg with_default(std::string value) &&;
  Arg require() &&;
  Arg as_u32() &&;
  Arg one_of(std::vector<std::string> values) &&;
  Arg named(std::string long_option_name) &&;  // when the option's name differs from its id
};

struct Command {
  std::string name;
  std::string about;
  std::vector<Arg> args;
  std::vector<Command> subcommands;
};

// Argument builders. An option's and a flag's long name is its id with "_"
// written as "-" (no_follow -> --no-follow) unless renamed with named().
Arg positional(std::string id, std::string value_name, std::string help);  // required
Arg optional_positional(std::string id, std::string value_name, std::string help);
Arg option(std::string id, std::string value_name, std::string help);
Arg flag(std::string id, std::string help);
// The repository a command works on, "org/repo", as most groups take it: the
// option --repo REPO or an optional positional REPO.
Arg repo_option();
Arg repo_positional();

// What the user gave for the chosen subcommand of a group.
class Matches {
 public:
  // The chosen subcommand names below the group, outermost first
  // (e.g. {"create"}, or {"service", "install"} for a nested group).
  std::vector<std::string> path;

  // The value given, else the declared default, else nullopt.
  std::optional<std::string> text(const std::string& id) const;
  // The value given or defaulted; for required arguments and arguments with a default.
  std::string value(const std::string& id) const;
  bool flag(const std::string& id) const;
  std::optional<std::uint32_t> u32(const std::string& id) const;

  // Filled by the parser.
  std::map<std::string, std::string> values;  // given or defaulted values by id
  std::map<std::string, bool> flags;           // flags given, by id
};

// ---- Usage errors that help ---------------------------------------------------------

// The candidate closest to what was typed when it is close enough to be what
// was meant: fewer than three single-character insertions, deletions or
// substitutions away. Of equally close ones the first; nullopt when none is.
std::optional<std::string> similar(std::string_view typed,
                                   const std::vector<std::string>& candidates);

// The option as the usage shows it: "--limit <LIMIT>"; a positional as "<REPO>".
std::string usage_name(const Arg& arg);

// Whether a word reads as an option's name rather than as a plain word: "--"
// and a name, or "-" and a letter. "-" alone, "-5" and "- item" are plain words.
bool looks_like_option(std::string_view word);

// The first argument that has no place in the grammar: a word that names no
// subcommand where one must stand, an option the command does not have, a
// value beyond the command's positional arguments, an option without its
// value, or a flag given a value.
struct Misfit {
  enum class Kind {
    UnknownSubcommand,   // "unrecognized subcommand 'isue'"
    UnexpectedArgument,  // "unexpected argument '--method' found"
    MissingValue,        // "a value is required for '--body <BODY>' but none was supplied"
    FlagValue,           // "unexpected value 'x' for '--no-follow' found; no more were expected"
  };
  Kind kind = Kind::UnexpectedArgument;
  std::vector<std::string> path;  // the subcommands down to the command it was given to
  // As typed; an option given "=VALUE" by its name only; the option as the
  // usage shows it (MissingValue).
  std::string argument;
  std::string value;                   // the value given to a flag (FlagValue)
  std::optional<std::string> similar;  // the closest subcommand, or option, of that command

  // The error, then "\n\n  tip: a similar subcommand exists: 'issue'" (or
  // "argument") when one is close.
  std::string message() const;
};

// A word given where a subcommand of `command` must stand, naming none of them.
Misfit unknown_subcommand(const Command& command, std::vector<std::string> path,
                          std::string word);

// Walks the arguments down the grammar as the parser reads them, in order, and
// returns the first misfit; nullopt when every argument has its place, or help
// is asked for first. Besides the declared arguments "-h" and "--help" stand
// everywhere, "-V" and "--version" on the top level, and a `help` subcommand
// below every command with subcommands (what follows it is the help's affair).
// An option waiting for its value takes the next word unless that word looks
// like an option or is "--": then the option has no value.
std::optional<Misfit> first_misfit(const Command& root, const std::vector<std::string>& args);

// Strict decimal parsing: digits only, no sign, no blanks, within range.
std::optional<std::uint64_t> parse_decimal(const std::string& text, std::uint64_t max);

}  // namespace quarn::cli
