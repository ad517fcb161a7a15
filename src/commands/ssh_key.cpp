#include "commands/ssh_key.hpp"

#include "errors.hpp"

namespace quarn {

cli::Command SshKeyArgs::augment_args(cli::Command cmd) {
  cmd.subcommands = {
      {"list", "List your SSH keys", {}, {}},
      {"add", "Add an SSH key",
       {cli::option("name", "NAME", "Key name/label").require(),
        cli::option("key_file", "KEY_FILE", "Path to public key file (e.g., ~/.ssh/id_ed25519.pub)")
            .require()},
       {}},
      {"remove", "Remove an SSH key", {cli::positional("id", "ID", "Key ID")}, {}},
  };
  return cmd;
}

SshKeyArgs SshKeyArgs::from_arg_matches_mut(const cli::Matches& m) {
  using namespace commands::ssh_key;
  const std::string& sub = m.path.at(0);
  if (sub == "list") return {List{}};
  if (sub == "add") return {Add{m.value("name"), m.value("key_file")}};
  return {Remove{m.value("id")}};
}

}  // namespace quarn

namespace quarn::commands::ssh_key {

void run(SshKeyArgs) { throw Error("ssh-key is not available yet"); }

}  // namespace quarn::commands::ssh_key
