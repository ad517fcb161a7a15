/*
 * Tests the agent command's argument grammar by running argument lists through parse_arguments and
 * checking the outcome kind, the help and usage text, and the typed records built from a
 * successful parse. A table covers inputs that must give help or a usage error. A separate test
 * checks the order and summaries of the subcommands in the help listing. The last test converts
 * parses that succeed into the AgentCommand variant and reads each alternative's fields with
 * std::get.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "commands/agent.hpp"
#include "commands/mod.hpp"
#include "support/grammar_cases.hpp"

namespace quarn::commands::agent {
namespace {

using Kind = ParseOutcome::Kind;

// Parses arguments that are expected to run and turns the matches into the command variant. The
// check is an EXPECT, so on a failed parse it prints the outcome text and still goes on to the
// conversion.
AgentCommand parsed(const std::vector<std::string>& args) {
  ParseOutcome out = parse_arguments(args);
  EXPECT_EQ(out.kind, Kind::Run) << out.text;
  return AgentArgs::from_arg_matches_mut(out.matches).command;
}

// A bare group name yields Usage showing the group's description. The cases also pin down the
// errors: list takes its repository as a positional, not as --repo. Each subcommand needs its
// positional and rejects an extra one. --prompt exists only on trigger and needs a value. A
// repeated --prompt or --repo is refused, and so is an unknown subcommand.
TEST(AgentGrammar, OutcomeOfEachInput) {
  const std::vector<test::ParseCase> cases = {
      {{"agent"}, Kind::Usage, "AI agent operations"},
      {{"agent", "--help"}, Kind::Help, "Reject a pending agent action"},
      {{"agent", "trigger", "--help"}, Kind::Help, "Optional prompt for the agent"},
      {{"agent", "trigger", "--help"}, Kind::Help, "--prompt PROMPT"},
      {{"agent", "session", "--help"}, Kind::Help, "Session ID"},
      {{"agent", "list", "--repo", "a/b"}, Kind::Usage, "error:"},
      {{"agent", "list", "a/b", "c/d"}, Kind::Usage, "error:"},
      {{"agent", "view"}, Kind::Usage, "error:"},
      {{"agent", "trigger"}, Kind::Usage, "error:"},
      {{"agent", "sessions"}, Kind::Usage, "error:"},
      {{"agent", "session"}, Kind::Usage, "error:"},
      {{"agent", "approve"}, Kind::Usage, "error:"},
      {{"agent", "reject"}, Kind::Usage, "error:"},
      {{"agent", "view", "bot", "--prompt", "p"}, Kind::Usage, "error:"},
      {{"agent", "approve", "id", "--prompt", "p"}, Kind::Usage, "error:"},
      {{"agent", "view", "bot", "other"}, Kind::Usage, "error:"},
      {{"agent", "trigger", "bot", "--prompt"}, Kind::Usage, "error:"},
      {{"agent", "trigger", "bot", "--prompt", "a", "--prompt", "b"}, Kind::Usage, "error:"},
      {{"agent", "view", "bot", "--repo", "a/b", "--repo", "c/d"}, Kind::Usage, "error:"},
      {{"agent", "frob"}, Kind::Usage, "error:"},
  };
  test::expect_parse_cases(cases);
}

// The help must list the seven subcommands in exactly this order, each with the summary shown
// beside it.
TEST(AgentGrammar, SubcommandsInHelpOrder) {
  test::expect_subcommands_in_order({"agent", "--help"},
                                    {{"list", "List available agents"},
                                     {"view", "View agent details"},
                                     {"trigger", "Trigger an agent run"},
                                     {"sessions", "List agent sessions"},
                                     {"session", "View a specific session"},
                                     {"approve", "Approve a pending agent action"},
                                     {"reject", "Reject a pending agent action"}});
}

// An omitted optional argument reads as empty (false), while a given one compares equal to the
// typed text.
TEST(AgentGrammar, RecordsCarryTheValuesAsTyped) {
  EXPECT_FALSE(std::get<List>(parsed({"agent", "list"})).repo);
  EXPECT_EQ(std::get<List>(parsed({"agent", "list", "org/repo"})).repo, "org/repo");

  auto view = std::get<View>(parsed({"agent", "view", "reviewer", "--repo", "org/repo"}));
  EXPECT_EQ(view.name, "reviewer");
  EXPECT_EQ(view.repo, "org/repo");

  auto trigger = std::get<Trigger>(parsed({"agent", "trigger", "reviewer"}));
  EXPECT_EQ(trigger.name, "reviewer");
  EXPECT_FALSE(trigger.prompt);
  EXPECT_FALSE(trigger.repo);
  // An empty --prompt value is kept as an empty string, which is distinct from an absent prompt.
  // An option placed before the positional still leaves "a/b" as the name.
  trigger = std::get<Trigger>(parsed({"agent", "trigger", "--prompt", "", "a/b"}));
  EXPECT_EQ(trigger.name, "a/b");
  EXPECT_EQ(trigger.prompt, "");

  EXPECT_EQ(std::get<Sessions>(parsed({"agent", "sessions", "x"})).name, "x");
  EXPECT_EQ(std::get<Session>(parsed({"agent", "session", "x"})).id, "x");
  // Ids containing a slash or a dash pass through unchanged, and --repo is accepted after the
  // positional.
  auto approve = std::get<Approve>(parsed({"agent", "approve", "s/1", "--repo", "o/r"}));
  EXPECT_EQ(approve.id, "s/1");
  EXPECT_EQ(approve.repo, "o/r");
  EXPECT_EQ(std::get<Reject>(parsed({"agent", "reject", "s-2"})).id, "s-2");
}

}  // namespace
}  // namespace quarn::commands::agent
