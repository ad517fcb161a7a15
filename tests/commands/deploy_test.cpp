/*
 * Checks the `deploy` group, whose `env` subcommand is itself a group. Accepted inputs are parsed
 * and turned into DeployCommand records through DeployArgs::from_arg_matches_mut, with env
 * commands wrapped as Env{DeployEnvArgs{...}}. Refused inputs, help fragments and the order of
 * subcommands at both levels go through the shared grammar helpers.
 */
#include "commands/deploy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/mod.hpp"
#include "support/grammar_cases.hpp"

namespace quarn {
namespace {

using namespace commands::deploy;
using Kind = ParseOutcome::Kind;
using test::shown;

// Options are accepted in any order, and values such as an empty string, `x/y` or `v1#2` are kept
// verbatim. A missing description becomes the empty string, while a missing repository stays
// absent.
TEST(DeployGrammar, EverySubcommandBuildsItsRecord) {
  struct Case {
    std::vector<std::string> args;
    DeployCommand expected;
  };
  const std::vector<Case> cases = {
      {{"deploy", "list", "--env", "prod"}, List{std::nullopt, "prod"}},
      {{"deploy", "list", "not a repo", "--env", ""}, List{"not a repo", ""}},
      {{"deploy", "create", "--env", "prod", "--deploy-ref", "main"},
       Create{std::nullopt, "prod", "main", ""}},
      {{"deploy", "create", "--env", "x/y", "--deploy-ref", "v1#2", "--description", "", "--repo", "a/b"},
       Create{"a/b", "x/y", "v1#2", ""}},
      {{"deploy", "create", "--description", "d", "--deploy-ref", "r", "--env", "e"},
       Create{std::nullopt, "e", "r", "d"}},
      {{"deploy", "status"}, Status{std::nullopt}},
      {{"deploy", "status", "a/b"}, Status{"a/b"}},
      {{"deploy", "env", "list"}, Env{DeployEnvArgs{env::List{std::nullopt}}}},
      {{"deploy", "env", "list", "a/b"}, Env{DeployEnvArgs{env::List{"a/b"}}}},
      {{"deploy", "env", "create", "--name", "staging"},
       Env{DeployEnvArgs{env::Create{std::nullopt, "staging"}}}},
      {{"deploy", "env", "create", "--name", "", "--repo", "a/b"}, Env{DeployEnvArgs{env::Create{"a/b", ""}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    ParseOutcome out = parse_arguments(c.args);
    ASSERT_EQ(out.kind, Kind::Run) << out.text;
    EXPECT_EQ(DeployArgs::from_arg_matches_mut(out.matches).command, c.expected);
  }
}

// list needs --env, create needs both --env and --deploy-ref, and env create needs --name. create
// and env create take the repository only through `--repo`, so create refuses a positional. list,
// status and env list take it only as a positional and refuse `--repo`. The option is
// `--deploy-ref`; `--ref` is unknown. The ref's value name shows in lowercase and the env's in
// uppercase.
TEST(DeployGrammar, UsageErrorsAndHelp) {
  test::expect_parse_cases({
      {{"deploy"}, Kind::Usage, "Manage environments"},
      {{"deploy", "env"}, Kind::Usage, "Create an environment"},
      {{"deploy", "frob"}, Kind::Usage, "error:"},
      {{"deploy", "env", "frob"}, Kind::Usage, "error:"},
      {{"deploy", "list"}, Kind::Usage, "--env"},
      {{"deploy", "list", "--env", "p", "--repo", "a/b"}, Kind::Usage, "error:"},
      {{"deploy", "create", "--env", "p"}, Kind::Usage, "--deploy-ref"},
      // A missing option is named as its usage shows it, value name and all.
      {{"deploy", "create", "--env", "p"}, Kind::Usage, "error: --deploy-ref <ref> is required"},
      {{"deploy", "create", "--deploy-ref", "main"}, Kind::Usage, "error: --env <ENV> is required"},
      {{"deploy", "create", "--env", "p", "--ref", "main"}, Kind::Usage, "error:"},
      {{"deploy", "create", "--env", "p", "--deploy-ref", "main", "a/b"}, Kind::Usage, "error:"},
      {{"deploy", "status", "a/b", "c/d"}, Kind::Usage, "error:"},
      {{"deploy", "status", "--repo", "a/b"}, Kind::Usage, "error:"},
      {{"deploy", "env", "list", "--repo", "a/b"}, Kind::Usage, "error:"},
      {{"deploy", "env", "create"}, Kind::Usage, "--name"},
      {{"deploy", "list", "--help"}, Kind::Help, "Environment name (required)"},
      {{"deploy", "create", "--help"}, Kind::Help, "--deploy-ref ref"},
      {{"deploy", "create", "--help"}, Kind::Help, "Ref/branch/tag to deploy"},
      {{"deploy", "env", "create", "--help"}, Kind::Help, "--name NAME"},
  });
  // Both levels of help are pinned; the nested one lists only env's own two subcommands, not the
  // parent's.
  test::expect_subcommands_in_order({"deploy", "--help"}, {
      {"list", "List deployments for an environment"},
      {"create", "Create a deployment"},
      {"status", "Show deployment status"},
      {"env", "Manage environments"},
  });
  test::expect_subcommands_in_order({"deploy", "env", "--help"}, {
      {"list", "List environments"},
      {"create", "Create an environment"},
  });
}

}  // namespace
}  // namespace quarn
