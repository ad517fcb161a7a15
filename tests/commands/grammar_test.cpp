/*
 * Tests the command-line parser at three levels: outcomes of the full quarn grammar for chosen
 * inputs, the parser's own rules on a small sample tree with every kind of argument, and sweeps
 * over every leaf command of the real tree. parse_arguments returns a ParseOutcome with kind Run,
 * Help or Usage, the text to print, and matches holding given and default values.
 * cli::first_misfit reports the first word that has no place, with a message and path, and
 * cli::similar picks the suggestion for a typo. The sweeps collect commands with `leaves` and
 * build accepted command lines with `valid_arguments`, then break one thing at a time.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/mod.hpp"
#include "support/grammar_cases.hpp"

namespace quarn {
namespace {

using Kind = ParseOutcome::Kind;

// Help and version requests give Help. No arguments, or a bare group, give Usage with that level's
// help, and a leaf whose arguments are all optional gives Run with empty text. Names are
// case-sensitive (`Auth` is refused), `--version` is only known at the top level, and a repeated
// or valueless `--url` is refused. Input that is not valid UTF-8 is refused with a message
// mentioning UTF-8, whether it comes after `=` or as a separate value.
TEST(Grammar, OutcomeOfEachInput) {
  const std::vector<test::ParseCase> cases = {
      {{}, Kind::Usage, "CLI for Quarn \u2014 a self-hosted code forge"},
      {{"--help"}, Kind::Help, "Usage: quarn"},
      {{"-h"}, Kind::Help, "Usage: quarn"},
      {{"help"}, Kind::Help, "Usage: quarn"},
      {{"--version"}, Kind::Help, "quarn 0.1.0\n"},
      {{"-V"}, Kind::Help, "quarn 0.1.0\n"},
      {{"auth"}, Kind::Usage, "Authenticate with an Quarn server"},
      {{"auth", "--help"}, Kind::Help, "Authenticate with an Quarn server"},
      {{"help", "auth"}, Kind::Help, "Authenticate with an Quarn server"},
      {{"auth", "help"}, Kind::Help, "Authenticate with an Quarn server"},
      {{"auth", "help", "login"}, Kind::Help, "Log in to an Quarn server"},
      {{"help", "auth", "login"}, Kind::Help, "Personal access token (or enter interactively)"},
      {{"help", "nope"}, Kind::Usage, "nope"},
      {{"auth", "login", "--help"}, Kind::Help, "--url URL"},
      {{"auth", "login"}, Kind::Run, ""},
      {{"auth", "status"}, Kind::Run, ""},
      {{"auth", "logout"}, Kind::Run, ""},
      {{"auth", "--version"}, Kind::Usage, "error:"},
      {{"Auth", "status"}, Kind::Usage, "error:"},
      {{"frob"}, Kind::Usage, "error:"},
      {{"auth", "status", "--url", "x"}, Kind::Usage, "error:"},
      {{"auth", "login", "--url", "a", "--url", "b"}, Kind::Usage, "error:"},
      {{"auth", "login", "--url"}, Kind::Usage, "error:"},
      {{"auth", "login", std::string("--url=\xff")}, Kind::Usage, "UTF-8"},
      {{"auth", "login", "--token", std::string("\xc3\x28")}, Kind::Usage, "UTF-8"},
      // Groups not built yet are mounted and show their help.
      {{"ci"}, Kind::Usage, "CI pipeline operations"},
      {{"ssh-key", "--help"}, Kind::Help, "SSH key management"},
  };
  test::expect_parse_cases(cases);
}

// The sixteen commands are listed in the order they are registered, with the built-in help entry
// always last.
TEST(Grammar, TopLevelHelpListsTheSixteenCommandsInOrderThenHelp) {
  test::expect_subcommands_in_order({"--help"}, {
      {"auth", "Authenticate with an Quarn server"},
      {"repo", "Repository operations"},
      {"pr", "Pull request operations"},
      {"issue", "Issue operations"},
      {"ci", "CI pipeline operations"},
      {"commit", "Commit operations"},
      {"branch", "Branch operations"},
      {"release", "Release operations"},
      {"requirement", "Manage requirements and traceability"},
      {"deploy", "Deployment operations"},
      {"agent", "AI agent operations"},
      {"runner", "CI runner management"},
      {"label", "Label operations"},
      {"ssh-key", "SSH key management"},
      {"board", "Board operations"},
      {"milestone", "Milestone operations"},
      {"help", "Print this message or the help of the given subcommand(s)"},
  });
}

// Values are not trimmed or normalised: the surrounding spaces and trailing slash of url survive.
// An empty token is present but empty, unlike the second parse, where both text() lookups are
// empty because nothing was given.
TEST(Grammar, LoginKeepsValuesExactlyAsTyped) {
  ParseOutcome out =
      parse_arguments({"auth", "login", "--url", " https://x.example/ ", "--token", ""});
  ASSERT_EQ(out.kind, Kind::Run) << out.text;
  EXPECT_EQ(out.path, (std::vector<std::string>{"auth", "login"}));
  EXPECT_EQ(out.matches.text("url"), " https://x.example/ ");
  EXPECT_EQ(out.matches.text("token"), "");

  out = parse_arguments({"auth", "login"});
  ASSERT_EQ(out.kind, Kind::Run);
  EXPECT_FALSE(out.matches.text("url"));
  EXPECT_FALSE(out.matches.text("token"));
}

// parse_decimal accepts decimal digits only, up to an inclusive maximum. Leading zeros are allowed
// (`010` is 10), while signs, hex, exponents, spaces and empty text give nullopt. The two 64-bit
// cases show that the full unsigned range is accepted and one past it is refused.
TEST(Grammar, StrictDecimals) {
  struct D {
    std::string text;
    std::optional<std::uint64_t> u32;
  };
  const std::vector<D> cases = {
      {"0", 0},          {"20", 20},        {"010", 10},       {"4294967295", 4294967295u},
      {"4294967296", {}}, {"0x10", {}},     {"+5", {}},        {"-1", {}},
      {" 5", {}},        {"5 ", {}},        {"", {}},          {"1e3", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cli::parse_decimal(c.text, 4294967295u), c.u32);
  }
  EXPECT_EQ(cli::parse_decimal("18446744073709551615", UINT64_MAX), UINT64_MAX);
  EXPECT_FALSE(cli::parse_decimal("18446744073709551616", UINT64_MAX));
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// A grammar with every kind of argument, to check the parser itself.
cli::Command sample_tree() {
  // The root is named quarn, so usage lines read `Usage: quarn things ...`. The group holds list
  // (an optional positional, a u32 option defaulting to 20, a choice option defaulting to table,
  // and a flag), add (a required positional and a required u32 option without a default), and a
  // nested group `service` with one leaf, covering two group depths.
  cli::Command root{"quarn", "sample", {}, {}};
  cli::Command group{"things", "Thing operations", {}, {}};
  group.subcommands.push_back(
      {"list",
       "List things",
       {cli::optional_positional("repo", "REPO", "Repository (org/repo)"),
        cli::option("limit", "LIMIT", "Max results").with_default("20").as_u32(),
        cli::option("format", "FORMAT", "Output format").with_default("table").one_of({"table", "json"}),
        cli::flag("no_follow", "Do not follow")},
       {}});
  group.subcommands.push_back(
      {"add", "Add a thing", {cli::positional("name", "NAME", "Name"),
                              cli::option("size", "SIZE", "Size").as_u32().require()}, {}});
  cli::Command nested{"service", "Service", {}, {}};
  nested.subcommands.push_back({"install", "Install", {}, {}});
  group.subcommands.push_back(nested);
  root.subcommands.push_back(group);
  return root;
}

// A u32 option takes leading zeros but refuses hex, signs and out-of-range values. A choice option
// suggests a close value or lists the possible ones, and a flag takes no `=value` and may not
// repeat. add without --size is refused because require() leaves it without a default. The exact
// texts show the format: the option with its value name, then, for a missing value, a blank line
// and the usage line.
TEST(Parser, ValuesDefaultsAndChecks) {
  const std::vector<test::ParseCase> cases = {
      {{"things", "list", "--limit", "010"}, Kind::Run, ""},
      {{"things", "list", "--limit", "0x10"}, Kind::Usage, "error:"},
      {{"things", "list", "--limit", "+5"}, Kind::Usage, "error:"},
      {{"things", "list", "--limit", "4294967296"}, Kind::Usage, "error:"},
      {{"things", "list", "--format", "tabel"}, Kind::Usage, "a similar value exists: 'table'"},
      {{"things", "list", "--format", "xml"}, Kind::Usage, "[possible values: table, json]"},
      {{"things", "list", "--no-follow=x"}, Kind::Usage, "error:"},
      {{"things", "list", "--no-follow=true"}, Kind::Usage, "error:"},
      {{"things", "list", "--no-follow", "--no-follow"}, Kind::Usage, "error:"},
      {{"things", "add"}, Kind::Usage, "error:"},
      {{"things", "add", "n"}, Kind::Usage, "error:"},
      {{"things", "add", "n", "--size", "-1"}, Kind::Usage, "error:"},
      {{"things", "add", "n", "--size", "4294967295"}, Kind::Run, ""},
      {{"things", "list", "--limit", "x"},
       Kind::Usage,
       "error: invalid value 'x' for '--limit <LIMIT>': expected a decimal u32 (0 to 4294967295)\n"},
      {{"things", "list", "--limit", "--no-follow"},
       Kind::Usage,
       "error: a value is required for '--limit <LIMIT>' but none was supplied\n\n"
       "Usage: quarn things list "},
      {{"things", "list", "--limit", "-5"}, Kind::Usage, "invalid value '-5' for '--limit <LIMIT>'"},
      {{"things", "list", "--format", "-"}, Kind::Usage, "invalid value '-' for '--format <FORMAT>'"},
      {{"things", "service"}, Kind::Usage, "Service"},
      {{"things", "service", "help", "install"}, Kind::Help, "Install"},
      {{"things", "service", "install"}, Kind::Run, ""},
  };
  // This overload parses against the sample tree rather than the application's grammar.
  test::expect_parse_cases(sample_tree(), cases);
}

// matches.path is relative to the group that was entered, so it holds `list` without `things`.
// Values not given come from the defaults (limit 20, format table), and `007` reads as 7.
TEST(Parser, MatchesCarryGivenAndDefaultValues) {
  cli::Command tree = sample_tree();
  ParseOutcome out = parse_arguments(tree, {"things", "list", "acme/web", "--no-follow"});
  ASSERT_EQ(out.kind, Kind::Run) << out.text;
  EXPECT_EQ(out.matches.path, std::vector<std::string>{"list"});
  EXPECT_EQ(out.matches.text("repo"), "acme/web");
  EXPECT_EQ(out.matches.u32("limit"), 20u);
  EXPECT_EQ(out.matches.value("format"), "table");
  EXPECT_TRUE(out.matches.flag("no_follow"));

  out = parse_arguments(tree, {"things", "list", "--limit", "007", "--format", "json"});
  ASSERT_EQ(out.kind, Kind::Run) << out.text;
  EXPECT_FALSE(out.matches.text("repo"));
  EXPECT_EQ(out.matches.u32("limit"), 7u);
  EXPECT_EQ(out.matches.value("format"), "json");
  EXPECT_FALSE(out.matches.flag("no_follow"));

  out = parse_arguments(tree, {"things", "service", "install"});
  ASSERT_EQ(out.kind, Kind::Run) << out.text;
  EXPECT_EQ(out.matches.path, (std::vector<std::string>{"service", "install"}));

  // "--name=" is the empty value; it never swallows the next argument.
  out = parse_arguments(tree, {"things", "add", "--size=7", "n"});
  ASSERT_EQ(out.kind, Kind::Run) << out.text;
  EXPECT_EQ(out.matches.text("size"), "7");
  EXPECT_EQ(out.matches.text("name"), "n");
  // `--format=` supplies an empty value, which fails the choice check; `--no-follow` is not taken
  // as the format.
  out = parse_arguments(tree, {"things", "list", "--format=", "--no-follow"});
  EXPECT_EQ(out.kind, Kind::Usage) << "the empty text is no format";
  EXPECT_NE(out.text.find("invalid value '' for '--format <FORMAT>'"), std::string::npos) << out.text;
  // An empty inline url still lets a later --help produce Help, and with a separate --token both
  // values are read.
  out = parse_arguments({"auth", "login", "--url=", "--help"});
  ASSERT_EQ(out.kind, Kind::Help) << out.text;
  out = parse_arguments({"auth", "login", "--url=", "--token", "t"});
  ASSERT_EQ(out.kind, Kind::Run) << out.text;
  EXPECT_EQ(out.matches.text("url"), "");
  EXPECT_EQ(out.matches.text("token"), "t");
  // After "--" everything is a value, even text that looks like a flag with "=".
  out = parse_arguments(tree, {"things", "add", "--size", "1", "--", "--no-follow="});
  ASSERT_EQ(out.kind, Kind::Run) << out.text;
  // The word after `--` is not split at `=`, so the whole text becomes the name.
  EXPECT_EQ(out.matches.text("name"), "--no-follow=");
}

// Leaf help shows its usage path, the positional's value name, options with their value names,
// defaults as `=20`, and the flag `no_follow` spelled `--no-follow`. A bare group's usage ends in
// `[OPTIONS] SUBCOMMAND`.
TEST(Parser, HelpShowsValueNamesDefaultsAndUsage) {
  cli::Command tree = sample_tree();
  ParseOutcome out = parse_arguments(tree, {"things", "list", "--help"});
  ASSERT_EQ(out.kind, Kind::Help);
  for (const char* part : {"Usage: quarn things list", "REPO", "--limit LIMIT", "=20", "--no-follow",
                           "Do not follow"}) {
    EXPECT_NE(out.text.find(part), std::string::npos) << part << "\n" << out.text;
  }
  out = parse_arguments(tree, {"things"});
  EXPECT_NE(out.text.find("Usage: quarn things [OPTIONS] SUBCOMMAND"), std::string::npos) << out.text;
}

// Every leaf command below the top level, with the names leading to it.
void leaves(const cli::Command& command, std::vector<std::string> path,
            std::vector<std::pair<std::vector<std::string>, const cli::Command*>>& out) {
  // Below the groups; a group without subcommands yet is no leaf.
  if (path.size() > 1 && command.subcommands.empty()) out.emplace_back(path, &command);
  // `below` is a fresh copy for each child, so siblings never share names. `out` keeps pointers
  // into `command`, which must outlive it; the tests hold the tree as a const local.
  for (const cli::Command& sub : command.subcommands) {
    std::vector<std::string> below = path;
    below.push_back(sub.name);
    leaves(sub, below, out);
  }
}

// A value that every argument of the command accepts, for each required one
// (but `except`).
std::vector<std::string> valid_arguments(const cli::Command& command,
                                         const cli::Arg* except = nullptr) {
  std::vector<std::string> args;
  for (const cli::Arg& arg : command.args) {
    // Skipping `except` lets a caller leave out one argument and place it itself, for example last
    // and without a value.
    if (&arg == except) continue;
    // A choice argument gets its first choice; every other argument gets `1`, which both text and
    // u32 arguments accept.
    const std::string value = arg.type == cli::ValueType::Choice ? arg.choices.front() : "1";
    // Only required positionals and options are added, so the line stays minimal: positionals bare
    // in declaration order, options as `--long value`.
    if (arg.kind == cli::ArgKind::Positional && arg.required) args.push_back(value);
    if (arg.kind == cli::ArgKind::Option && arg.required) {
      args.push_back("--" + arg.long_name);
      args.push_back(value);
    }
  }
  return args;
}

// A mistyped subcommand or option of any group, the ones built later included,
// names itself and the closest real one; the grammar's data is all it takes.
TEST(Grammar, EveryMistypedSubcommandAndOptionNamesTheClosestOne) {
  // More than 40 leaves guards against a walk that silently finds few or none and so checks
  // nothing.
  const cli::Command tree = Cli::command_tree();
  std::vector<std::pair<std::vector<std::string>, const cli::Command*>> all;
  leaves(tree, {}, all);
  ASSERT_GT(all.size(), 40u);
  for (const auto& [path, command] : all) {
    SCOPED_TRACE(test::shown(path));
    // The last subcommand name with its last letter doubled.
    std::vector<std::string> typo = path;
    // For example `list` becomes `listt`, one edit away from the real name.
    typo.back() += typo.back().back();
    ParseOutcome wrong = parse_arguments(tree, typo);
    EXPECT_EQ(wrong.kind, ParseOutcome::Kind::Usage);
    const std::string start = "error: unrecognized subcommand '" + typo.back() +
                              "'\n\n  tip: a similar subcommand exists: '";
    // rfind with position 0 only matches at the start, so this is a starts-with check on the error
    // text.
    ASSERT_EQ(wrong.text.rfind(start, 0), 0u) << wrong.text;
    // The one meant, or a sibling just as close ("sessionn": "sessions" before "session").
    const std::string named = wrong.text.substr(start.size(), wrong.text.find('\'', start.size()) - start.size());
    EXPECT_TRUE(named == path.back() || named == path.back() + "s" ||
                named + "s" == path.back())
        << wrong.text;
    EXPECT_NE(wrong.text.find("'\n\nUsage: quarn "), std::string::npos) << wrong.text;

    // A minimal valid line must parse as Run before any option is mistyped, so each later failure
    // comes from the typo alone.
    std::vector<std::string> args = path;
    const std::vector<std::string> valid = valid_arguments(*command);
    args.insert(args.end(), valid.begin(), valid.end());
    ASSERT_EQ(parse_arguments(tree, args).kind, ParseOutcome::Kind::Run) << test::shown(args);
    for (const cli::Arg& arg : command->args) {
      if (arg.kind == cli::ArgKind::Positional) continue;
      std::vector<std::string> mistyped = args;
      const std::string name = "--" + arg.long_name;
      // For example `--limit` becomes `--limitt`, appended to an otherwise valid line. The error
      // must begin with the unexpected word and suggest the real option.
      mistyped.push_back(name + name.back());
      ParseOutcome out = parse_arguments(tree, mistyped);
      EXPECT_EQ(out.kind, ParseOutcome::Kind::Usage);
      EXPECT_EQ(out.text.rfind("error: unexpected argument '" + mistyped.back() +
                                   "' found\n\n  tip: a similar argument exists: '" + name + "'",
                               0),
                0u)
          << out.text;
    }
  }
}

// Every option of every group, `runner` included: at the end, or before a
// word that looks like an option or is "--", it has no value, and the command
// line is refused naming the option as the usage shows it. Any other word is
// its value, one that starts with "-" too. (The walk decides; one parse per
// command shows the parser agrees.)
TEST(Grammar, EveryOptionWithoutItsValueIsAUsageError) {
  const cli::Command tree = Cli::command_tree();
  std::vector<std::pair<std::vector<std::string>, const cli::Command*>> all;
  leaves(tree, {}, all);
  // This count covers every option in the tree; the final check of more than 60 guards against a
  // walk that finds too few.
  std::size_t options = 0;
  for (const auto& [path, command] : all) {
    SCOPED_TRACE(test::shown(path));
    std::vector<std::string> every = path;  // every option given, text ones a "-" value
    const cli::Arg* last = nullptr;
    for (const cli::Arg& arg : command->args) {
      if (arg.kind == cli::ArgKind::Positional && arg.required) every.push_back("1");
      if (arg.kind != cli::ArgKind::Option) continue;
      ++options;
      last = &arg;
      const std::string name = "--" + arg.long_name;
      every.push_back(name);
      // Text options get `- ` plus their id: a value starting with a dash that must still be taken
      // as a value. Choices get their first choice, and other options get `1`.
      every.push_back(arg.type == cli::ValueType::Text ? "- " + arg.id
                      : arg.type == cli::ValueType::Choice ? arg.choices.front()
                                                            : "1");
      // This is the message expected whenever the option is left without a value, naming it with
      // its value name as usage shows it.
      const std::string missing = "a value is required for '" + name + " <" + arg.value_name +
                                  ">' but none was supplied";
      const std::vector<std::string> valid = valid_arguments(*command, &arg);
      // Each of these follow-ups leaves the option without a value: nothing at all, the `--`
      // separator, help words, unknown long and short options, and the option itself repeated with
      // a value.
      const std::vector<std::vector<std::string>> nexts = {
          {}, {"--"}, {"--help"}, {"-h"}, {"--no-such-option"}, {"-x"}, {"--" + arg.long_name, "1"}};
      for (const std::vector<std::string>& next : nexts) {
        std::vector<std::string> args = path;
        args.insert(args.end(), valid.begin(), valid.end());
        args.push_back(name);
        args.insert(args.end(), next.begin(), next.end());
        // first_misfit walks the words without a full parse. Here it must report the missing
        // value, with the path of this leaf where it met the problem.
        const auto misfit = cli::first_misfit(tree, args);
        ASSERT_TRUE(misfit) << test::shown(args);
        EXPECT_EQ(misfit->message(), missing) << test::shown(args);
        EXPECT_EQ(misfit->path, std::vector<std::string>(path.begin(), path.end()));
      }
      // Words that start with a dash but do not look like an option (`-`, `-1`, text containing a
      // space), and plain words such as `list`, are all accepted as the value.
      for (const std::string value : {"- item one", "-", "-1", "list"}) {
        std::vector<std::string> args = path;
        args.insert(args.end(), valid.begin(), valid.end());
        args.push_back(name);
        args.push_back(value);
        EXPECT_FALSE(cli::first_misfit(tree, args)) << test::shown(args);
      }
    }
    // Commands without options have nothing more to check here.
    if (last == nullptr) continue;
    // The full parser must agree with the walk: every option given with its value parses as Run,
    // and each text option holds exactly the dash-led value it was given.
    const ParseOutcome given = parse_arguments(tree, every);
    ASSERT_EQ(given.kind, Kind::Run) << test::shown(every) << given.text;
    for (const cli::Arg& arg : command->args) {
      if (arg.kind == cli::ArgKind::Option && arg.type == cli::ValueType::Text) {
        EXPECT_EQ(given.matches.text(arg.id), "- " + arg.id);
      }
    }
    // Replacing the last value with `--` leaves the last option without one. The error must name
    // it and be followed by the usage line for this leaf's path.
    std::vector<std::string> without = every;
    without.back() = "--";
    const ParseOutcome refused = parse_arguments(tree, without);
    EXPECT_EQ(refused.kind, Kind::Usage);
    std::string usage = "Usage: quarn";
    for (const std::string& name : path) usage += " " + name;
    EXPECT_EQ(refused.text.rfind("error: a value is required for '--" + last->long_name + " <" +
                                     last->value_name + ">' but none was supplied\n\n" + usage + " ",
                                 0),
              0u)
        << refused.text;
  }
  EXPECT_GT(options, 60u);
}

// Each case gives the first_misfit message, or empty when every word fits. An option unknown to
// the command is unexpected with or without `=value`, and is named without the `=` part. After
// `--` every word is positional, so surplus ones are unexpected. Words are read in order, so a
// misfit before --help or -V is still reported. The help command's argument is left to that
// command.
TEST(Grammar, MisfitsAreFoundWhereTheParserWouldMeetThem) {
  const cli::Command tree = Cli::command_tree();
  struct Case {
    std::vector<std::string> args;
    std::string message;  // "" = every argument has its place
  };
  const std::vector<Case> cases = {
      {{"isue", "list"}, "unrecognized subcommand 'isue'\n\n  tip: a similar subcommand exists: 'issue'"},
      {{"frobnicate"}, "unrecognized subcommand 'frobnicate'"},
      {{"pr", "merge", "3", "--method", "squash"}, "unexpected argument '--method' found"},
      {{"pr", "merge", "3", "--method=squash"}, "unexpected argument '--method' found"},
      {{"pr", "merge", "--strategi=squash", "3"},
       "unexpected argument '--strategi' found\n\n  tip: a similar argument exists: '--strategy'"},
      {{"issue", "view", "3", "4"}, "unexpected argument '4' found"},
      {{"issue", "view", "3", "--", "--repo"}, "unexpected argument '--repo' found"},
      // An option's value is never a word that looks like an option, nor "--".
      {{"issue", "create", "--title", "--titel"},
       "a value is required for '--title <TITLE>' but none was supplied"},
      {{"issue", "create", "--title", "--help"},
       "a value is required for '--title <TITLE>' but none was supplied"},
      {{"issue", "create", "--title", "--"},
       "a value is required for '--title <TITLE>' but none was supplied"},
      {{"issue", "create", "--title", "-x"},
       "a value is required for '--title <TITLE>' but none was supplied"},
      {{"issue", "create", "--body", "b", "--title"},
       "a value is required for '--title <TITLE>' but none was supplied"},
      {{"issue", "create", "--title", "--body", "--titel"},
       "a value is required for '--title <TITLE>' but none was supplied"},
      {{"issue", "create", "--titel", "--title", "--body"},
       "unexpected argument '--titel' found\n\n  tip: a similar argument exists: '--title'"},
      // Any other word is a value, and "=" gives any value.
      {{"issue", "create", "--title", "- item one"}, ""},
      {{"issue", "create", "--title", "-"}, ""},
      {{"issue", "create", "--title", "-5"}, ""},
      {{"issue", "create", "--title", "list"}, ""},
      {{"issue", "create", "--title=--titel", "--body=-x"}, ""},
      {{"release", "view", "-5"}, ""},  // "-5" is a plain word
      {{"ci", "job-view", "1", "--no-follow=x"},
       "unexpected value 'x' for '--no-follow' found; no more were expected"},
      // The words are read in order: help or the version after a misfit changes nothing.
      {{"isue", "list", "--help"},
       "unrecognized subcommand 'isue'\n\n  tip: a similar subcommand exists: 'issue'"},
      {{"isue", "list", "-V"},
       "unrecognized subcommand 'isue'\n\n  tip: a similar subcommand exists: 'issue'"},
      {{"issue", "list", "--help"}, ""},
      {{"issue", "list", "acme/web", "--state=all", "--limit", "5"}, ""},
      {{"auth", "--version"}, "unexpected argument '--version' found"},
      {{"--versoin"}, "unexpected argument '--versoin' found\n\n  tip: a similar argument exists: '--version'"},
      {{"-x"}, "unexpected argument '-x' found"},
      {{"issue", "--help", "--bogus"}, ""},
      {{"help", "isue"}, ""},  // the help command's own affair
      {{"runner", "service", "instal"},
       "unrecognized subcommand 'instal'\n\n  tip: a similar subcommand exists: 'install'"},
      {{"runner", "service", "install", "extra"}, "unexpected argument 'extra' found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(test::shown(c.args));
    const auto misfit = cli::first_misfit(tree, c.args);
    EXPECT_EQ(misfit ? misfit->message() : "", c.message);
  }
  // similar returns a candidate only when it is close enough (`xml` gets nothing), and among
  // equally close candidates the earliest one in the list.
  EXPECT_EQ(cli::similar("tabel", {"table", "json"}), "table");
  EXPECT_EQ(cli::similar("xml", {"table", "json"}), std::nullopt);
  EXPECT_EQ(cli::similar("ab", {"xy", "ax", "ay"}), "ax") << "the first of the closest";
}

}  // namespace
}  // namespace quarn
