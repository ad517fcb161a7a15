/*
 * Describes command-line arguments and checks the words of a command line against a tree of
 * commands. The Arg setters take the argument as an rvalue and hand it back, so they chain on a
 * new argument, and positional, option and flag fill in its kind, id and long name. first_misfit
 * walks the words, steps down into subcommands and counts positionals, then returns the first word
 * with no place as a Misfit. Misfit::message turns that into text, with a tip from similar when a
 * close name exists. Matches reads parsed values back by id, and u32 checks its range with
 * parse_decimal.
 */
#include "commands/cli.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace quarn::cli {
namespace {

// Ids use underscores and long option names use dashes, so "no_follow" becomes "no-follow".
std::string dashed(std::string id) {
  for (char& c : id) {
    if (c == '_') c = '-';
  }
  return id;
}

}  // namespace

// Because the argument is taken as an rvalue and moved back out, calls chain on a temporary, such
// as option(...).require().as_u32().
Arg Arg::with_default(std::string value) && {
  default_value = std::move(value);
  return std::move(*this);
}

Arg Arg::require() && {
  required = true;
  return std::move(*this);
}

Arg Arg::as_u32() && {
  type = ValueType::U32;
  return std::move(*this);
}

Arg Arg::one_of(std::vector<std::string> values) && {
  type = ValueType::Choice;
  choices = std::move(values);
  return std::move(*this);
}

Arg Arg::named(std::string long_option_name) && {
  long_name = std::move(long_option_name);
  return std::move(*this);
}

Arg positional(std::string id, std::string value_name, std::string help) {
  Arg a;
  a.id = std::move(id);
  a.kind = ArgKind::Positional;
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  // A positional is required unless optional_positional clears this.
  a.required = true;
  return a;
}

Arg optional_positional(std::string id, std::string value_name, std::string help) {
  Arg a = positional(std::move(id), std::move(value_name), std::move(help));
  a.required = false;
  return a;
}

Arg option(std::string id, std::string value_name, std::string help) {
  Arg a;
  // The long name is built before id is moved from, since the moved-from id would no longer hold
  // the name.
  a.long_name = dashed(id);
  a.id = std::move(id);
  a.kind = ArgKind::Option;
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  return a;
}

Arg repo_option() { return option("repo", "REPO", "Repository (org/repo)"); }

Arg repo_positional() { return optional_positional("repo", "REPO", "Repository (org/repo)"); }

Arg flag(std::string id, std::string help) {
  Arg a;
  a.long_name = dashed(id);
  a.id = std::move(id);
  a.kind = ArgKind::Flag;
  a.help = std::move(help);
  return a;
}

// A missing id gives nullopt here, while value throws std::logic_error, so value is only for ids
// that must have been given.
std::optional<std::string> Matches::text(const std::string& id) const {
  auto it = values.find(id);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::string Matches::value(const std::string& id) const {
  auto it = values.find(id);
  if (it == values.end()) throw std::logic_error("argument '" + id + "' has no value");
  return it->second;
}

bool Matches::flag(const std::string& id) const {
  auto it = flags.find(id);
  return it != flags.end() && it->second;
}

std::optional<std::uint32_t> Matches::u32(const std::string& id) const {
  auto v = text(id);
  if (!v) return std::nullopt;
  // The limit is the largest u32, so "4294967296" or "12a" makes parse_decimal return nullopt and
  // this throws.
  auto n = parse_decimal(*v, std::numeric_limits<std::uint32_t>::max());
  if (!n) throw std::logic_error("argument '" + id + "' is not a u32");
  return static_cast<std::uint32_t>(*n);
}

namespace {

// Single-character insertions, deletions and substitutions from a to b.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Levenshtein distance with a single row: row[j] is the distance from the first i characters of
  // a to the first j of b. For example, "lsit" against "list" gives 2.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // diag keeps the previous row's value at j-1 before row[j-1] is overwritten in the inner loop.
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

constexpr std::string_view kHelpCommand = "help";

const Arg* long_option(const Command& command, std::string_view name) {
  for (const Arg& arg : command.args) {
    if (arg.kind != ArgKind::Positional && arg.long_name == name) return &arg;
  }
  return nullptr;
}

std::size_t positional_count(const Command& command) {
  return static_cast<std::size_t>(std::count_if(command.args.begin(), command.args.end(), [](const Arg& a) {
    return a.kind == ArgKind::Positional;
  }));
}

// An argument the command has no place for, with the command's closest option.
Misfit unexpected(const Command& command, bool top, std::vector<std::string> path,
                  std::string argument, bool suggest = true) {
  // The candidates are every option and flag as "--name", plus --help, and --version only at the
  // top level.
  std::vector<std::string> options;
  for (const Arg& arg : command.args) {
    if (arg.kind != ArgKind::Positional) options.push_back("--" + arg.long_name);
  }
  options.emplace_back("--help");
  if (top) options.emplace_back("--version");
  Misfit m;
  // After "--" the word was a value and never meant as an option, so no tip is offered.
  if (suggest) m.similar = similar(argument, options);
  m.path = std::move(path);
  m.argument = std::move(argument);
  return m;
}

}  // namespace

std::optional<std::string> similar(std::string_view typed,
                                   const std::vector<std::string>& candidates) {
  const std::string* best = nullptr;
  // Starting at 3 keeps only candidates within two edits, and the strict < keeps the first
  // candidate on a tie.
  std::size_t best_distance = 3;  // only close ones
  for (const std::string& c : candidates) {
    const std::size_t d = edit_distance(typed, c);
    if (d < best_distance) {
      best = &c;
      best_distance = d;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::string usage_name(const Arg& arg) {
  if (arg.kind == ArgKind::Positional) return "<" + arg.value_name + ">";
  std::string name = "--" + arg.long_name;
  if (arg.kind == ArgKind::Option) name += " <" + arg.value_name + ">";
  return name;
}

bool looks_like_option(std::string_view word) {
  // "--x" and "-a" count as options, while "--", "-" and "-1" do not, so a negative number passes
  // as a value.
  if (word.size() < 2 || word[0] != '-') return false;
  if (word[1] == '-') return word.size() > 2;
  const char c = word[1];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string Misfit::message() const {
  std::string text;
  switch (kind) {
    case Kind::UnknownSubcommand:
      text = "unrecognized subcommand '" + argument + "'";
      break;
    case Kind::UnexpectedArgument:
      text = "unexpected argument '" + argument + "' found";
      break;
    case Kind::MissingValue:
      // A missing value and a value given to a flag return at once, without any tip.
      return "a value is required for '" + argument + "' but none was supplied";
    case Kind::FlagValue:
      return "unexpected value '" + value + "' for '" + argument + "' found; no more were expected";
  }
  if (similar) {
    text += "\n\n  tip: a similar ";
    text += kind == Kind::UnknownSubcommand ? "subcommand" : "argument";
    text += " exists: '" + *similar + "'";
  }
  return text;
}

Misfit unknown_subcommand(const Command& command, std::vector<std::string> path,
                          std::string word) {
  std::vector<std::string> names;
  for (const Command& sub : command.subcommands) names.push_back(sub.name);
  names.emplace_back(kHelpCommand);
  Misfit m;
  m.similar = similar(word, names);
  m.path = std::move(path);
  m.argument = std::move(word);
  m.kind = Misfit::Kind::UnknownSubcommand;
  return m;
}

// Returns nullopt as soon as a help or version request appears, because the rest of the line is
// then never checked.
std::optional<Misfit> first_misfit(const Command& root, const std::vector<std::string>& args) {
  const Command* at = &root;
  std::vector<std::string> path;
  std::size_t positionals = 0;
  bool values_only = false;  // after "--"
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool top = at == &root;
    if (!values_only && a == "--") {
      values_only = true;
      continue;
    }
    if (!values_only && looks_like_option(a)) {
      const Arg* arg = nullptr;
      bool value_attached = false;
      std::string shown = a;  // the option as typed, without any "=VALUE"
      if (a[1] == '-') {
        const std::size_t eq = a.find('=');
        // The name lies between "--" and any "=": "--repo=x/y" gives the name "repo", and "--repo"
        // is what gets reported.
        const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        if (name == "help" || (top && name == "version")) return std::nullopt;
        shown = a.substr(0, eq);
        arg = long_option(*at, name);
        if (arg == nullptr) return unexpected(*at, top, path, shown);
        value_attached = eq != std::string::npos;
        // A flag given "=VALUE" is reported with the value it was given.
        if (value_attached && arg->kind == ArgKind::Flag) {
          Misfit m;
          m.kind = Misfit::Kind::FlagValue;
          m.path = path;
          m.argument = shown;
          m.value = a.substr(eq + 1);
          return m;
        }
      } else {
        // No option has a one-letter form but -h and -V.
        if (a[1] == 'h' || (top && a[1] == 'V')) return std::nullopt;
        // Only the dash and first letter are reported, so "-rx" shows as "-r".
        return unexpected(*at, top, path, a.substr(0, 2));
      }
      // An option without "=" takes the next word as its value, unless the line ends there or that
      // word is "--" or looks like an option.
      if (arg->kind == ArgKind::Option && !value_attached) {
        // The next word is its value, unless it is none.
        const bool none = i + 1 == args.size() || args[i + 1] == "--" ||
                          looks_like_option(args[i + 1]);
        if (none) {
          Misfit m;
          m.kind = Misfit::Kind::MissingValue;
          m.path = path;
          m.argument = usage_name(*arg);
          return m;
        }
        // Skips the value word just used.
        ++i;
      }
      continue;
    }
    // Every group below the top level needs a subcommand, one without any yet too.
    const bool group = !at->subcommands.empty() || top || path.size() == 1;
    // Both the top level and the first level below it count as groups even with no subcommands
    // listed, so any word there must name a subcommand.
    if (group && !values_only) {
      if (a == kHelpCommand) return std::nullopt;
      const auto sub = std::find_if(at->subcommands.begin(), at->subcommands.end(),
                                    [&](const Command& c) { return c.name == a; });
      if (sub == at->subcommands.end()) return unknown_subcommand(*at, path, a);
      at = &*sub;
      path.push_back(a);
      // The positional count starts over for each new subcommand.
      positionals = 0;
      continue;
    }
    // Words past the command's number of positionals are reported as unexpected.
    if (positionals < positional_count(*at)) {
      ++positionals;
      continue;
    }
    // After "--" everything is a value: no option was meant.
    return unexpected(*at, top, path, a, !values_only);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_decimal(const std::string& text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // This tests n*10+digit <= max without overflow. With the u32 limit, n=429496729 and digit 6
    // give (4294967295-6)/10 = 429496728, which is less than n, so the value is rejected.
    if (n > (max - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace quarn::cli
