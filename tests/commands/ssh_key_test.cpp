/*
 * Checks the ssh-key command grammar. A table of cases first confirms that a bare call, a help
 * request and incomplete or unexpected arguments end in usage or help output containing a given
 * fragment. Then three valid invocations are parsed and converted into SshKeyArgs, and the test
 * checks which subcommand variant each one selects and the values it carries.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "commands/mod.hpp"
#include "support/grammar_cases.hpp"
#include "commands/ssh_key.hpp"

namespace quarn::commands::ssh_key {
namespace {

using Kind = ParseOutcome::Kind;

TEST(SshKeyGrammar, InputsAndRecords) {
  const std::vector<test::ParseCase> cases = {
      {{"ssh-key"}, Kind::Usage, "SSH key management"},
      {{"ssh-key", "add", "--help"}, Kind::Help, "Path to public key file (e.g., ~/.ssh/id_ed25519.pub)"},
      {{"ssh-key", "add", "--help"}, Kind::Help, "--key-file KEY_FILE"},
      {{"ssh-key", "add", "--name", "laptop"}, Kind::Usage, "error:"},
      {{"ssh-key", "add", "--key-file", "k.pub"}, Kind::Usage, "error:"},
      {{"ssh-key", "remove"}, Kind::Usage, "error:"},
      {{"ssh-key", "list", "acme/web"}, Kind::Usage, "error:"},
      {{"ssh-key", "list", "--repo", "acme/web"}, Kind::Usage, "error:"},
  };
  test::expect_parse_cases(cases);

  ParseOutcome out = parse_arguments({"ssh-key", "list"});
  // ASSERT stops the test and prints the parser's text if the invocation produced usage or help
  // instead of Kind::Run, since the conversion after it needs a runnable match.
  ASSERT_EQ(out.kind, Kind::Run) << out.text;
  EXPECT_TRUE(std::holds_alternative<List>(SshKeyArgs::from_arg_matches_mut(out.matches).command));
  out = parse_arguments({"ssh-key", "add", "--name", "my laptop", "--key-file", "~/k.pub"});
  ASSERT_EQ(out.kind, Kind::Run) << out.text;
  // A name containing a space and a path starting with a tilde come through exactly as given, so
  // the parser neither splits nor expands them.
  auto add = std::get<Add>(SshKeyArgs::from_arg_matches_mut(out.matches).command);
  EXPECT_EQ(add.name, "my laptop");
  EXPECT_EQ(add.key_file, "~/k.pub");
  out = parse_arguments({"ssh-key", "remove", "42"});
  ASSERT_EQ(out.kind, Kind::Run) << out.text;
  EXPECT_EQ(std::get<Remove>(SshKeyArgs::from_arg_matches_mut(out.matches).command).id, "42");
}

}  // namespace
}  // namespace quarn::commands::ssh_key
